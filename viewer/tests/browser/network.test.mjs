// The network screens in a browser against the real conductor: the setup screen of a device
// without an identity, which cannot create a mesh, and the join QR of a device in the leader's
// mode, whose network check runs as requests of its own before the QR's.
import { X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { HTTPS_ORIGIN, openLeaderNetworkPanel, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

describe("the network screens in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  // Media requests of the page: a browser has no mesh to create, so nothing primes them.
  function countMedia() {
    window.__media = 0;
    const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = (constraints) => (window.__media++, ask(constraints));
  }

  it("the setup screen asks for the leader's QR, and Enter in its name field does nothing", async () => {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    await page.addInitScript(countMedia);
    const requests = recordRequests(page);
    await page.goto(HTTPS_ORIGIN + "/");
    await page.waitForSelector(".network-setup input");
    expect(await page.locator(".network-join-box").textContent()).toBe("Scan the current QR code on the KIVO leader to join this field session.");
    expect(await page.locator(".network-setup button").count()).toBe(0);

    await page.fill(".network-setup input", "Ana");
    const before = requests.length;
    await page.press(".network-setup input", "Enter");
    // longer than one readiness poll (1.5 s), the only request a page at rest makes
    await page.waitForTimeout(2000);
    expect(requests.slice(before).filter((r) => r.path !== "/health")).toEqual([]);
    expect(
      await page.evaluate(() => ({
        mode: localStorage.getItem("kivo-mesh-mode"),
        name: localStorage.getItem("kivo-mesh-name"),
        typed: document.querySelector(".network-setup input")?.value,
        media: window.__media,
      })),
    ).toEqual({ mode: null, name: null, typed: "Ana", media: 0 });
    expect(await conductor.command("mesh_clients")).toEqual([]);
    await context.close();
  });

  it("a joined device's panel holds the header with its counters and Disconnect alone", async () => {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    await page.goto(await conductor.joinLink({ name: "Ana", role: "medic" }));
    await page.waitForSelector(".dashboard");
    await page.click('.dashboard-panel[data-panel="network"] > .dashboard-panel-head');
    await page.waitForSelector(".network-panel .network-who", { timeout: 10_000 });
    const panel = await page.evaluate(() => ({
      mode: localStorage.getItem("kivo-mesh-mode"),
      who: document.querySelector(".network-who").textContent,
      buttons: [...document.querySelectorAll(".network-panel button")].map((b) => b.textContent),
    }));
    // a fresh site: its own ward, no patients, no stock alerts
    expect(panel).toEqual({ mode: "client", who: "/ CLIENT / Ana", buttons: ["1 Wards", "0 Patients", "0 Supply risks", "Disconnect"] });
    await context.close();
  });

  it("a leader's join QR follows its network check, and its sheet is printed from a frame with the name as text", async () => {
    const name = "<img src=x onerror=alert(1)>";
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const popups = [];
    page.on("popup", (popup) => popups.push(popup.url()));
    await openLeaderNetworkPanel(page, conductor);
    await page.click('.network-controls button:has-text("👥 Roster")');
    // a browser's own POST /api/roster enters the device itself, so the member is made here
    await conductor.command("add_roster_member", { member: { name, role: "medic", skills: [], status: "", assigned_task: "", notes: "" } });
    const row = page.locator(".network-roster-row", { hasText: "onerror" });
    await row.waitFor({ timeout: 10_000 });
    const requests = recordRequests(page);
    await row.locator('button:has-text("QR")').click();
    await page.check('.network-modal input[type="checkbox"]');
    await page.click('.network-modal button:has-text("Check Network & Show QR")');
    await page.waitForSelector('.network-modal img[alt="Join QR Code"]');

    const asked = requests.filter((r) => ["/api/setup/status", "/api/mesh/qr"].includes(r.path));
    expect(asked.map((r) => [r.method, r.path + r.search])).toEqual([
      ["GET", "/api/setup/status"],
      ["GET", "/api/mesh/qr?name=%3Cimg+src%3Dx+onerror%3Dalert%281%29%3E&role=medic"],
    ]);
    expect(await page.locator(".network-qr-role").innerText()).toBe("Role: MEDIC — scan with the device's camera to join");
    // the query's "+" reached the conductor as the name's spaces
    expect(await page.locator(".network-qr-url code").textContent()).toMatch(/^https:\/\/127\.0\.0\.1:7780\?name=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E&role=medic&join=[^&]+$/);

    await page.click('.network-modal button:has-text("🖨 Print")');
    const sheet = await page.waitForFunction(() => {
      const doc = document.getElementById("kivo-print-frame")?.contentDocument;
      return doc?.readyState === "complete" && doc.querySelector("h1")
        ? { heading: doc.querySelector("h1").textContent, images: [...doc.images].map((i) => i.alt), sha: doc.querySelector(".sha").textContent }
        : null;
    });
    const sha = new X509Certificate(readFileSync(conductor.ca)).fingerprint256;
    expect(await sheet.jsonValue()).toEqual({ heading: name, images: ["Join QR Code"], sha });
    expect(popups).toEqual([]);
    await context.close();
  });
});
