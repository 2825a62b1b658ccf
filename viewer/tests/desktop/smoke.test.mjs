// kivo-triage's own window: its title, and the page reaching the loopback listener with a
// field session minted through the real bridge, across origins.
import { request } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DesktopApp, LOOPBACK_API } from "./harness.mjs";

// A request from outside any page, with headers a page may not set: [status, headers].
function rawRequest(method, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request(`${LOOPBACK_API}${path}`, { method, headers }, (res) => {
      res.resume();
      res.on("end", () => resolve([res.statusCode, res.headers]));
    });
    req.on("error", reject);
    req.end();
  });
}

describe("the desktop window", () => {
  let app;
  beforeAll(async () => {
    app = await DesktopApp.start();
    await app.listenersUp();
  });
  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  it("is titled KIVO Fieldkit", async () => {
    expect(await app.windowTitles()).toContain("KIVO Fieldkit");
    expect(await app.evaluate(() => window.__KIVO__.invoke("plugin:window|title", {}))).toBe("KIVO Fieldkit");
  });

  it("reads the chat over loopback with its own session, and is refused without it", async () => {
    const statuses = await app.evaluate(async (url) => {
      const grant = await window.__KIVO__.invoke("desktop_field_session", { clientId: "node-desktop-smke" });
      const authorised = await fetch(url, { headers: { Authorization: `Bearer ${grant.access_token}` } });
      const anonymous = await fetch(url);
      return [authorised.status, anonymous.status];
    }, `${LOOPBACK_API}/api/mesh/chat`);
    expect(statuses).toEqual([200, 401]);
  });

  it("answers no other origin across origins", async () => {
    const [status, headers] = await rawRequest("OPTIONS", "/api/mesh/chat", {
      Origin: "http://x.test",
      "Access-Control-Request-Method": "GET",
      "Access-Control-Request-Headers": "authorization",
    });
    expect(status).toBe(401);
    expect(Object.keys(headers).filter((name) => name.startsWith("access-control-"))).toEqual([]);
  });
});
