// The site map in a browser against the real conductor: a fresh site's arcs, dragging a ward
// and what the conductor then stores (read back by a process of its own), and a background
// image that alone must survive a reload and a later save.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { Conductor, launchBrowser, recordRequests } from "./harness.mjs";

describe("the site map in a browser", () => {
  let conductor;
  let browser;
  let ward;

  beforeAll(async () => {
    conductor = await Conductor.start();
    browser = await launchBrowser(conductor);
    // a fresh installation's own ward
    ward = (await conductor.probeCmd("list_wards")).value[0].id;
    await conductor.command("add_inventory_location", { loc: { id: "loc-1", name: "Store" } });
  });

  afterAll(async () => {
    await browser?.close();
    expect(await conductor?.stop()).toBe(0);
  });

  const stored = async () => (await conductor.probeCmd("load_sitemap")).value;

  // A device whose stored mode is "leader": the panel's leader controls open the map.
  async function leader() {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const requests = recordRequests(page);
    await page.goto(await conductor.joinLink({ name: "Lead", role: "medic" }));
    await page.waitForSelector(".topbar");
    await page.evaluate(() => localStorage.setItem("kivo-mesh-mode", "leader"));
    await page.reload();
    await page.waitForSelector(".dashboard");
    await page.click('.dashboard-panel[data-panel="network"] > .dashboard-panel-head');
    await page.click('button:has-text("🗺 Site Map")');
    await page.waitForSelector(`.sitemap [data-node="${ward}"]`);
    return { context, page, requests };
  }

  it("stores only the dragged ward's position, clamped, once the drag has been quiet", async () => {
    const { context, page, requests } = await leader();
    // zoomed out to 30 %, the map's right edge lies at over 300 % of the drawing's width
    for (let i = 0; i < 5; i++) await page.click('.sitemap-bar button:has-text("−")');
    expect(await page.locator(".sitemap-zoom").textContent()).toBe("30%");
    await page.click(`.sitemap [data-node="${ward}"]`);
    const handle = await page.locator(`.sitemap [data-node="${ward}"] [data-action="move"]`).boundingBox();
    const box = await page.locator(".sitemap svg").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) await page.mouse.move(handle.x + ((box.x + box.width - 2 - handle.x) * i) / 20, handle.y + handle.height / 2);
    await page.mouse.up();
    await waitFor("a stored position", async () => Object.keys((await stored()).positions ?? {}).length > 0, 5000);
    expect(await stored()).toEqual({ positions: { [ward]: { x: 150, y: expect.any(Number) } }, pivots: {} });
    expect(requests.filter((r) => r.method === "POST" && r.path === "/api/sitemap")).toHaveLength(1);
    await context.close();
  });

  it("keeps a background image of its own through a reload and a later save", async () => {
    await conductor.command("save_sitemap", { layout: { positions: {}, pivots: {} } });
    const { context, page } = await leader();
    const png = await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 4000;
      canvas.height = 1000;
      canvas.getContext("2d").fillRect(0, 0, 10, 10);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    await page.setInputFiles('.sitemap input[type="file"]', { name: "plan.png", mimeType: "image/png", buffer: Buffer.from(png) });
    await waitFor("a stored image", async () => (await stored()).overlay !== undefined, 5000);
    const { overlay } = await stored();
    expect([overlay.width, overlay.opacity, overlay.rotation, overlay.dataUrl.slice(0, 23)]).toEqual([600, 0.4, 0, "data:image/jpeg;base64,"]);
    const size = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    }, overlay.dataUrl);
    expect(size).toEqual([2048, 512]);

    await page.reload();
    await page.waitForSelector(".dashboard");
    await page.click('.dashboard-panel[data-panel="network"] > .dashboard-panel-head');
    await page.click('button:has-text("🗺 Site Map")');
    await page.waitForSelector(".sitemap image");
    await page.click(`.sitemap [data-node="${ward}"]`);
    const handle = await page.locator(`.sitemap [data-node="${ward}"] [data-action="move"]`).boundingBox();
    await page.mouse.move(handle.x + 2, handle.y + 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + 40, handle.y + 40);
    await page.mouse.up();
    await waitFor("a stored position", async () => Object.keys((await stored()).positions ?? {}).length > 0, 5000);
    expect((await stored()).overlay).toEqual(overlay);
    await context.close();
  });
});
