// The bridge in a phone's browser against the real conductor: admission with a join link from
// mesh_qr, the requests writes make and their effects on disk, and a session the conductor no
// longer knows after a restart.
import { beforeAll, describe, expect, it } from "vitest";
import { HTTPS_ORIGIN, recordRequests } from "./harness.mjs";
import { bridgeProbe } from "./probe.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const NOT_ADMITTED = "This browser is not admitted to the KIVO field session. Scan a current join QR.";

describe("the bridge in a browser", () => {
  let conductor;
  let browser;
  let probe;

  beforeAll(async () => {
    probe = await bridgeProbe();
  });

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  // A fresh device that opened a join link. The family lookup page takes the link like every
  // page but runs no screen of its own that would call the backend, so the only requests are
  // the ones a test makes through the probe.
  async function joinedDevice({ name = "Ana", role = "medic" } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const requests = recordRequests(page);
    const link = new URL(await conductor.joinLink({ name, role }));
    await page.goto(`${HTTPS_ORIGIN}/lookup${link.search}`);
    await page.evaluate(probe);
    const apiRequests = () => requests.filter((r) => r.path.startsWith("/api/"));
    return { context, page, requests, apiRequests, join: link.searchParams.get("join") };
  }

  it("two requests at once exchange the join credential once, under the stored client id", async () => {
    const { context, page, apiRequests, join } = await joinedDevice();
    const clientId = await page.evaluate(() => localStorage.getItem("kivo-mesh-client-id"));
    expect(clientId).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    const answers = await page.evaluate(async () => {
      const p = window.kivoProbe;
      const [tasks, roster] = await Promise.all([p.api("list_tasks", "/tasks"), p.api("list_roster", "/roster")]);
      return [tasks, roster];
    });
    expect(answers).toEqual([[], []]);
    const session = apiRequests().filter((r) => r.path === "/api/session");
    expect(session.map((r) => [r.method, r.headers.authorization, JSON.parse(r.body), r.status])).toEqual([
      ["POST", `Bearer ${join}`, { client_id: clientId }, 200],
    ]);
    const reads = apiRequests().filter((r) => r.path !== "/api/session");
    expect(reads.map((r) => [r.method, r.path, r.status])).toEqual([
      ["GET", "/api/tasks", 200],
      ["GET", "/api/roster", 200],
    ]);
    const stored = await page.evaluate(() => [
      sessionStorage.getItem("kivo-mesh-join-token"),
      sessionStorage.getItem("kivo-field-session-token"),
    ]);
    expect(stored[0]).toBeNull();
    for (const read of reads) expect(read.headers.authorization).toBe(`Bearer ${stored[1]}`);
    await context.close();
  });

  it("a write sends the body its command selects, and the conductor acts on it", async () => {
    const { context, page, apiRequests } = await joinedDevice();
    // a field device may remove only its own roster entry
    const me = await page.evaluate(() => localStorage.getItem("kivo-mesh-client-id"));
    await conductor.command("add_roster_member", {
      member: { id: me, name: "Ana", role: "medic", skills: [], status: "online", assigned_task: "", notes: "" },
    });
    await conductor.command("add_inventory_item", {
      item: { id: "I1", name: "Gauze", quantity: 10, minThreshold: 2, category: "Bandage", alternatives: [] },
    });
    const mime = await page.evaluate(async (id) => {
      const p = window.kivoProbe;
      localStorage.removeItem("kivo-mesh-name");
      await p.apiMutate("delete_roster_member", "/roster/" + id, { member_id: id, memberId: id });
      await p.consumeInventory("I1", 3);
      return p.attachmentMimeType("X.JPG");
    }, me);
    expect(mime).toBe("image/jpeg");
    const writes = apiRequests().filter((r) => r.path !== "/api/session");
    expect(writes.map((r) => [r.method, r.path + r.search, r.headers["content-type"], r.body, r.status])).toEqual([
      ["DELETE", `/api/roster/${me}`, "application/json", JSON.stringify(me), 200],
      ["POST", "/api/inventory/I1/consume?modified_by=unknown", "application/json", '{"amount":3}', 200],
    ]);
    const roster = await conductor.probeCmd("list_roster");
    expect(roster.value.map((m) => m.id)).toEqual([]);
    const inventory = await conductor.probeCmd("get_inventory");
    // (who is stamped as the modifier is the conductor's choice: it trusts the verified session)
    expect(inventory.value.find((i) => i.id === "I1").quantity).toBe(7);
    await context.close();
  });

  it("after the conductor restarts, one 401 drops the session and the request fails without a loop", async () => {
    const { context, page, requests } = await joinedDevice();
    await page.evaluate(() => window.kivoProbe.api("list_tasks", "/tasks"));
    const before = requests.length;

    // the same folders (and so the same certificate), a new process: every credential it
    // issued before is void
    await conductor.restart();

    const outcome = await page.evaluate(async () => {
      try {
        await window.kivoProbe.api("list_tasks", "/tasks");
        return "answered";
      } catch (error) {
        return String(error.message);
      }
    });
    expect(outcome).toBe(NOT_ADMITTED);
    // the page's own readiness poll of /health may land in between; only the API calls count
    const apiCalls = () => requests.slice(before).filter((r) => r.path.startsWith("/api/"));
    expect(apiCalls().map((r) => [r.method, r.path, r.status])).toEqual([["GET", "/api/tasks", 401]]);
    expect(await page.evaluate(() => sessionStorage.getItem("kivo-field-session-token"))).toBeNull();
    // and the next call fails at once, without a request
    await expect(page.evaluate(() => window.kivoProbe.api("list_roster", "/roster"))).rejects.toThrow(NOT_ADMITTED);
    expect(apiCalls()).toHaveLength(1);
    await context.close();
  });
});
