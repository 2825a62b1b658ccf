// The site map in a browser against the real conductor: a fresh site's arcs, dragging a ward
// and what the conductor then stores (read back by a process of its own), a background image
// that alone must survive a reload and a later save, pivots and their menu, the image's
// editing, the wheel, Escape, the data poll, a store's view, and the device view with real
// joined devices.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { sleep, waitFor } from "../support/processes.mjs";
import { openLeaderNetworkPanel, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const pivot = (id, x, y, style = "curve-left") => ({ id, x, y, type: "pivot", label: "", style });

// The screen point of a drawing point given in percent, through the map's own transform.
const screenOf = (page, percent) =>
  page.evaluate(({ x, y }) => {
    const svg = document.querySelector(".sitemap svg");
    const box = svg.viewBox.baseVal;
    const at = new DOMPoint((x / 100) * 1000, (y / 100) * box.height * (1000 / box.width)).matrixTransform(svg.getScreenCTM());
    return { x: at.x, y: at.y };
  }, percent);

const centre = async (locator) => {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

async function drag(page, from, to, steps = 10) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
  await page.mouse.up();
}

describe("the site map in a browser", () => {
  let conductor;
  let browser;
  let ward;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  beforeAll(async () => {
    // a fresh installation's own ward
    ward = (await conductor.probeCmd("list_wards")).value[0].id;
    await conductor.command("add_inventory_location", { loc: { id: "loc-1", name: "Store" } });
  });

  // a failed test's pages must not stay on the hub for the next ones
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  // The stored layout without its revision, which every save raises.
  const stored = async () => {
    const { revision: _revision, ...layout } = (await conductor.probeCmd("load_sitemap")).value;
    return layout;
  };
  // A layout put in place as another device saves it: naming the revision stored now.
  const saveLayout = async (layout) => {
    const current = await conductor.command("load_sitemap", {});
    await conductor.command("save_sitemap", { layout: { ...layout, revision: current?.revision ?? 0 } });
  };

  // A device whose stored mode is "leader": the panel's leader controls open the map.
  // `lang` is the page's interface language; `prepare(page)` runs before the first load
  // (routes); `view` picks the panel's site-map button (0 the site, 1 the devices).
  async function leader({ lang = "en", prepare, view = 0 } = {}) {
    const context = await browser.newContext({ serviceWorkers: "block" });
    contexts.push(context);
    const page = await context.newPage();
    const requests = recordRequests(page);
    await prepare?.(page);
    await openLeaderNetworkPanel(page, conductor, { lang });
    await page.locator(".network-switch button").nth(view).click();
    await page.waitForSelector(view === 0 ? `.sitemap [data-node="${ward}"]` : '.sitemap [data-node="leader"]');
    // the map sits below the fold of the dashboard; pointer steps below go by screen position
    await page.locator(".sitemap svg").scrollIntoViewIfNeeded();
    return { context, page, requests };
  }

  const posts = (requests) => requests.filter((r) => r.method === "POST" && r.path === "/api/sitemap");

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
    await saveLayout({ positions: {}, pivots: {} });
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

  describe("pivots", () => {
    const home = () => "home-" + ward;

    it("a click on the second of three segments inserts a straight pivot between the two", async () => {
      await saveLayout({ positions: { [ward]: { x: 10, y: 50 } }, pivots: { [home()]: [pivot("p1", 40, 50), pivot("p2", 20, 50)] } });
      const { context, page } = await leader();
      // a little below the line: within the 20 units of its hit line, projected onto it
      const at = await screenOf(page, { x: 30, y: 50 });
      await page.mouse.click(at.x, at.y + 3);
      await waitFor("a third pivot", async () => (await stored()).pivots?.[home()]?.length === 3, 5000);
      const list = (await stored()).pivots[home()];
      expect([list[0].id, list[2].id]).toEqual(["p1", "p2"]);
      expect(list[1]).toEqual({ id: expect.stringMatching(/^sp-[0-9]+-[0-9a-z]{4}$/), x: expect.closeTo(30, 0), y: 50, type: "pivot", label: "", style: "straight" });
      expect(await page.locator(`[data-segment^="${home()}:"]`).evaluateAll((lines) => lines.map((l) => l.dataset.segment))).toEqual(
        [0, 1, 2, 3].map((k) => `${home()}:${k}`),
      );
      await context.close();
    });

    it("the menu opens beside its pivot and stores a style, a mark and a note cut at 20 characters", async () => {
      await saveLayout({ positions: { [ward]: { x: 10, y: 50 } }, pivots: { [home()]: [pivot("p1", 40, 50)] } });
      const { context, page, requests } = await leader();
      const dot = page.locator('[data-pivot="p1"] circle');
      const menu = page.locator(".sitemap-pivot-menu");
      await dot.click();
      const at = await centre(dot);
      const box = await menu.boundingBox();
      // 12 px to the right of the pivot, centred on it
      expect([Math.abs(box.x - at.x - 12) < 1.5, Math.abs(box.y + box.height / 2 - at.y) < 1.5]).toEqual([true, true]);

      await menu.locator('button:has-text("··· Dotted")').click();
      expect(await menu.count()).toBe(0);
      // the segment from the pivot on takes its style
      expect(await page.locator(`g:has(> [data-segment="${home()}:1"]) > path`).getAttribute("stroke-dasharray")).toBe("4 4");

      await dot.click();
      await menu.locator('button:has-text("⚠")').click();
      await menu.locator("input").click();
      await page.keyboard.type("Water at the crossing ford");
      expect(await menu.locator("input").inputValue()).toBe("Water at the crossin");
      await waitFor("the stored note", async () => (await stored()).pivots?.[home()]?.[0]?.note === "Water at the crossin", 5000);
      expect((await stored()).pivots[home()]).toEqual([{ id: "p1", x: 40, y: 50, type: "pivot", label: "", style: "dotted", notation: "⚠", note: "Water at the crossin" }]);
      expect(await page.locator('[data-pivot="p1"] text').allTextContents()).toEqual(["⚠", "Water at the crossin"]);
      // in English the note shows as typed and nothing is translated
      expect(requests.filter((r) => r.path.startsWith("/api/translate"))).toEqual([]);
      await context.close();
    });

    it("in German a note shows translated from English, asked once, and asked again once edited", async () => {
      const note = { ...pivot("p1", 40, 50), notation: "⚠", note: "Water at the crossin" };
      await saveLayout({ positions: { [ward]: { x: 10, y: 50 } }, pivots: { [home()]: [note] } });
      const answers = { "Water at the crossin": "Wasser an der Furt", "Road closed": "Straße gesperrt" };
      const asked = [];
      const { context, page } = await leader({
        lang: "de",
        // the translation service's answer, scripted: no translation model runs in this suite
        prepare: (p) =>
          p.route("**/api/translate", async (route) => {
            const body = route.request().postDataJSON();
            asked.push(body);
            await route.fulfill({ json: { translated: answers[body.text] ?? "" } });
          }),
      });
      const drawn = page.locator('[data-pivot="p1"] text').last();
      await waitFor("the translated note", async () => (await drawn.textContent()) === "Wasser an der Furt", 10_000);
      // a data refresh redraws the map and asks nothing again
      await sleep(3500);
      expect(asked).toEqual([{ text: "Water at the crossin", source: "en", target: "de" }]);

      await page.locator('[data-pivot="p1"] circle').click();
      await page.locator(".sitemap-pivot-menu input").fill("Road closed");
      await waitFor("the new note translated", async () => (await drawn.textContent()) === "Straße gesperrt", 10_000);
      expect(asked.map((a) => a.text)).toEqual(["Water at the crossin", "Road closed"]);
      await waitFor("the stored note", async () => (await stored()).pivots?.[home()]?.[0]?.note === "Road closed", 5000);
      await context.close();
    });
  });

  it("the editing bar's image moves, resizes down to its least size, turns, ignores the pointer once editing is off, and goes", async () => {
    await saveLayout({ positions: {}, pivots: {} });
    const { context, page } = await leader();
    const png = await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 400;
      canvas.height = 100;
      canvas.getContext("2d").fillRect(0, 0, 10, 10);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    await page.setInputFiles('.sitemap input[type="file"]', { name: "plan.png", mimeType: "image/png", buffer: Buffer.from(png) });
    await waitFor("a stored image", async () => (await stored()).overlay !== undefined, 5000);
    const first = (await stored()).overlay;
    // small enough to keep as it came: a PNG, centred, 600 units wide
    expect([first.dataUrl.slice(0, 22), first.x, first.width, first.height]).toEqual(["data:image/png;base64,", 200, 600, 150]);
    // the drawing's height in units, from where the image was centred
    const height = 2 * first.y + 150;
    const overlay = async (check) => {
      await waitFor("the stored image to change", async () => check((await stored()).overlay), 5000);
      return (await stored()).overlay;
    };

    // grabbed at its left end, clear of the nodes drawn over its middle
    await drag(page, await screenOf(page, { x: 23, y: 50 }), await screenOf(page, { x: 33, y: 60 }));
    const moved = await overlay((o) => o.x > 250);
    expect([moved.x, moved.y, moved.width]).toEqual([expect.closeTo(300, 0), expect.closeTo(first.y + 0.1 * height, 0), 600]);

    const corner = page.locator('.sitemap rect[style*="nwse-resize"]');
    await drag(page, await centre(corner), await screenOf(page, { x: 95, y: 90 }));
    const wider = await overlay((o) => o.width > 620);
    // a drag selects no text: a selection dragged to the edge would scroll the page under it
    expect(await page.evaluate(() => String(window.getSelection()))).toBe("");
    expect([wider.x, wider.width, wider.height]).toEqual([moved.x, expect.closeTo(950 - moved.x, 0), expect.closeTo(0.9 * height - moved.y, 0)]);

    await page.click('.sitemap-bar button[aria-pressed="true"]');
    expect(await page.locator(".sitemap-overlay-bar").count()).toBe(0);
    const inside = await screenOf(page, { x: 40, y: 50 });
    expect(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.tagName, inside)).toBe("svg");
    await page.click('.sitemap-bar button[aria-pressed="false"]');

    await drag(page, await centre(corner), await screenOf(page, { x: 0, y: 0 }));
    const least = await overlay((o) => o.width < 100);
    expect([least.x, least.y, least.width, least.height]).toEqual([moved.x, moved.y, 40, 30]);

    await page.click('.sitemap-overlay-bar button:has-text("270°")');
    expect((await overlay((o) => o.rotation !== 0)).rotation).toBe(-90);
    await page.click('.sitemap-overlay-bar button:has-text("Remove")');
    await waitFor("the image removed", async () => (await stored()).overlay === undefined, 5000);
    expect(await page.locator('.sitemap-bar button:has-text("Upload Map")').count()).toBe(1);
    await context.close();
  });

  it("the wheel zooms about the pointer within 30 %…500 %, even in a burst, without scrolling the page; the right button pans", async () => {
    await saveLayout({ positions: {}, pivots: {} });
    const { context, page } = await leader();
    const zoom = () => page.locator(".sitemap-zoom").textContent();
    const node = page.locator(`.sitemap [data-node="${ward}"] circle`);
    const at = await centre(node);
    const scrolled = () => page.evaluate(() => document.scrollingElement.scrollTop);
    const before = await scrolled();
    await page.mouse.move(at.x, at.y);
    await page.mouse.wheel(0, -100);
    await waitFor("115 %", async () => (await zoom()) === "115%", 5000);
    // within a few pixels: the map's box starts at a fraction of a pixel, and 500 % magnifies
    // it (a wrong anchor would move the ward by a hundred pixels and more)
    const still = async () => {
      const now = await centre(node);
      return [Math.abs(now.x - at.x) < 6, Math.abs(now.y - at.y) < 6];
    };
    expect(await still()).toEqual([true, true]);

    // ten wheel steps in one task, as a touchpad sends them: each counts
    const burst = (deltaY, steps) =>
      page.evaluate(
        ({ x, y, deltaY, steps }) => {
          const svg = document.querySelector(".sitemap svg");
          for (let i = 0; i < steps; i++) svg.dispatchEvent(new WheelEvent("wheel", { clientX: x, clientY: y, deltaY, bubbles: true, cancelable: true }));
        },
        { ...at, deltaY, steps },
      );
    await burst(-100, 10);
    // 1.15 ** 11
    await waitFor("465 %", async () => (await zoom()) === "465%", 5000);
    expect(await still()).toEqual([true, true]);
    await burst(-100, 5);
    await waitFor("the upper bound", async () => (await zoom()) === "500%", 5000);
    await burst(100, 40);
    await waitFor("the lower bound", async () => (await zoom()) === "30%", 5000);
    expect(await still()).toEqual([true, true]);
    expect(await scrolled()).toBe(before);

    await page.click('.sitemap-bar button:has-text("Reset")');
    const home = await centre(node);
    await page.mouse.move(home.x + 60, home.y - 20);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(home.x - 60, home.y - 80, { steps: 5 });
    await page.mouse.up({ button: "right" });
    const panned = await centre(node);
    expect([Math.abs(panned.x - (home.x - 120)) < 1.5, Math.abs(panned.y - (home.y - 60)) < 1.5]).toEqual([true, true]);
    expect(await zoom()).toBe("100%");
    await context.close();
  });

  it("Escape closes the pivot menu (even from its note field), then the selection, then the ward view, then the map", async () => {
    const [{ name, rooms }] = await conductor.command("list_wards");
    await saveLayout({ positions: {}, pivots: { [`ward-${ward}-bed-0`]: [pivot("b1", 50, 52)] } });
    const { context, page } = await leader();
    await page.click(`.sitemap [data-node="${ward}"]`);
    await page.click(`.sitemap [data-node="${ward}"] [data-action="open"]`);
    await page.click(`.sitemap [data-bed="${rooms[0]}"]`);
    await page.click('[data-pivot="b1"] circle');
    await page.click(".sitemap-pivot-menu input");
    const state = async () => [
      await page.locator(".sitemap-title").textContent(),
      await page.locator(".sitemap-pivot-menu").count(),
      await page.locator('.sitemap [data-bed] [data-action="move"]').count(),
    ];
    expect(await state()).toEqual([name, 1, 1]);
    await page.keyboard.press("Escape");
    expect(await state()).toEqual([name, 0, 1]);
    await page.keyboard.press("Escape");
    expect(await state()).toEqual([name, 0, 0]);
    await page.keyboard.press("Escape");
    expect(await state()).toEqual(["Site Map", 0, 0]);
    await page.keyboard.press("Escape");
    expect(await page.locator(".sitemap").count()).toBe(0);
    await context.close();
  });

  it("a ward and a patient written by another process appear with the next data refresh, without a reload", async () => {
    await saveLayout({ positions: {}, pivots: {} });
    const { context, page, requests } = await leader();
    expect((await conductor.probeCmd("save_ward_config", { id: "ward-east", config: { id: "ward-east", name: "East", columns: 2, rooms: ["E1", "E2"] } })).code).toBe(0);
    await page.waitForSelector('.sitemap [data-node="ward-east"]', { timeout: 10_000 });
    expect(await page.locator('.sitemap [data-node="ward-east"]').textContent()).toBe("East2 beds");
    await page.click('.sitemap [data-node="ward-east"]');
    await page.click('.sitemap [data-node="ward-east"] [data-action="open"]');
    const record = {
      id: "PAT-20261220-000000001-aaa",
      name: "Zoe",
      age: 30,
      sex: "F",
      wardId: "ward-east",
      roomNumber: "E2",
      status: "active",
      admittedAt: "2026-12-20T00:00:00.000Z",
      triage: { priority: "T1" },
    };
    expect((await conductor.probeCmd("create_patient", { record })).code).toBe(0);
    await page.waitForSelector('.sitemap [data-bed="E2"][data-occupied="yes"]', { timeout: 10_000 });
    expect(await page.locator(".sitemap [data-bed]").evaluateAll((beds) => beds.map((b) => [b.dataset.bed, b.dataset.occupied, b.querySelector("circle").getAttribute("fill")]))).toEqual([
      ["E1", "no", "#161b22"],
      ["E2", "yes", "#e74c3c"],
    ]);
    // the record opens from the bed (its organization mode is another suite's)
    await page.click('.sitemap [data-bed="E2"] [data-action="record"]');
    await page.waitForSelector(".patient-panel-head");
    expect(await page.locator(".patient-panel-head").textContent()).toContain("Zoe");
    expect(requests.filter((r) => r.path === "/api/sitemap").map((r) => r.method)).toEqual(["GET"]);
    await context.close();
  });

  it("a location's view: the hint without items, then items of the store with their badges, and an item's own stored key", async () => {
    await saveLayout({ positions: {}, pivots: {} });
    // a store of its own: the installation's first one holds the stock it starts with
    await conductor.command("add_inventory_location", { loc: { id: "loc-gate", name: "Gate" } });
    const { context, page } = await leader();
    await page.click('.sitemap [data-node="loc-gate"]');
    await page.click('.sitemap [data-node="loc-gate"] [data-action="open"]');
    expect(await page.locator(".sitemap-title").textContent()).toBe("Gate");
    expect(await page.locator(".sitemap-empty").textContent()).toBe("No items — add supplies in the Inventory tab");
    const item = (id, name, quantity, minThreshold) => ({ id, name, quantity, minThreshold, category: "Sanitation", alternatives: [], locationId: "loc-gate", purpose: "medical", unit: "bars", dietaryTags: [], bestBefore: "" });
    await conductor.command("add_inventory_item", { item: item("soap", "Soap", 3, 10) });
    await conductor.command("add_inventory_item", { item: item("water", "Water", 40, 10) });
    await page.waitForSelector('.sitemap [data-item="water"]', { timeout: 10_000 });
    const items = await page.locator(".sitemap [data-item]").evaluateAll((gs) =>
      gs.map((g) => [g.dataset.item, g.textContent, g.querySelector("circle").getAttribute("stroke")]).sort(),
    );
    expect(items).toEqual([
      ["soap", "Soap3", "#e74c3c"],
      ["water", "Water40", "#9b59b6"],
    ]);
    expect(await page.locator(".sitemap-empty").count()).toBe(0);

    await page.click('.sitemap [data-item="water"]');
    const handle = await centre(page.locator('.sitemap [data-item="water"] [data-action="move"]'));
    await drag(page, handle, await screenOf(page, { x: 20, y: 30 }));
    await waitFor("a stored position", async () => Object.keys((await stored()).positions ?? {}).length > 0, 5000);
    expect(await stored()).toEqual({ positions: { "iv-loc-gate-water": { x: expect.closeTo(20, 0), y: expect.closeTo(30, 0) } }, pivots: {} });
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    // back on the site, the store's badge sums its items
    expect(await page.locator('.sitemap [data-node="loc-gate"]').textContent()).toBe("Gate43");
    await context.close();
  });

  it("the device view: the onboarding hint with no device, then two devices of one name once, with the later connection", async () => {
    // the leader's own hub socket answered here, so that the conductor knows no device
    const { context, page } = await leader({ view: 1, prepare: (p) => p.routeWebSocket(/\/ws\/node-/, () => {}) });
    expect(await page.locator(".sitemap-title").textContent()).toBe("Mesh Map");
    expect(await page.locator(".sitemap-empty").textContent()).toBe("No clients connected — use QR to onboard team members");
    expect(await conductor.command("mesh_clients")).toEqual([]);

    const join = async (name) => {
      const other = await browser.newContext({ serviceWorkers: "block" });
      contexts.push(other);
      const known = new Set((await conductor.command("mesh_clients")).map((c) => c.client_id));
      await (await other.newPage()).goto(await conductor.joinLink({ name, role: "medic" }));
      return waitFor(`${name} on the hub`, async () => (await conductor.command("mesh_clients")).find((c) => c.name === name && !known.has(c.client_id)), 20_000);
    };
    await join("Ben Okafor");
    const earlier = await join("Ana Lopez");
    await sleep(1100);
    const later = await join("Ana Lopez");
    expect(later.connected_at > earlier.connected_at).toBe(true);
    const shown = () =>
      page.locator("[data-device]").evaluateAll((gs) => gs.map((g) => [g.dataset.device, g.dataset.connectedAt, g.textContent, g.querySelector("circle").getAttribute("r")]).sort());
    // the conductor keeps the later device; the map draws what it holds (a device that
    // announces itself again gets a new time)
    const held = await waitFor(
      "the later device drawn",
      async () => {
        const ana = (await conductor.command("mesh_clients")).find((c) => c.name === "Ana Lopez");
        const drawn = await shown();
        return drawn.length === 2 && drawn[0][1] === ana?.connected_at && ana;
      },
      10_000,
    );
    expect([held.client_id, held.connected_at >= later.connected_at]).toEqual([later.client_id, true]);
    const ben = (await conductor.command("mesh_clients")).find((c) => c.name === "Ben Okafor");
    expect(await shown()).toEqual([
      ["Ana Lopez", held.connected_at, "ALLopezmedic", "22"],
      ["Ben Okafor", ben.connected_at, "BOOkaformedic", "22"],
    ]);
    // the chain between neighbours pulses
    const strength = () => page.locator(".sitemap .mesh-link").evaluate((path) => getComputedStyle(path).strokeOpacity);
    const first = await strength();
    await sleep(500);
    expect(await strength()).not.toBe(first);
    expect(await page.locator(".sitemap-empty").count()).toBe(0);
    await context.close();
  });
});
