// What runs when the main script loads: the join link, legacy keys, and the platform tasks.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consumeJoinLink } from "../mesh/identity";
import { fakeFetch, fakeShell, removeShell } from "../testing/fakeBackend";
import { removeLegacyStorageKeys } from "./startup";

function snapshot() {
  const read = (store: Storage) => Object.fromEntries(Object.keys(store).map((k) => [k, store.getItem(k)]));
  return { local: read(localStorage), session: read(sessionStorage) };
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

describe("consumeJoinLink", () => {
  it("stores the identity, the join credential and a fresh client id, and drops the session", () => {
    localStorage.setItem("kivo-mesh-client-id", "node-old-0000");
    sessionStorage.setItem("kivo-field-session-token", "S-old");
    expect(consumeJoinLink("?name=Ana&role=medic&join=J1")).toBe(true);
    const { local, session } = snapshot();
    expect(session).toEqual({
      "kivo-qr-join": JSON.stringify({ name: "Ana", role: "medic", join: "J1" }),
      "kivo-mesh-join-token": "J1",
    });
    expect(local["kivo-mesh-client-id"]).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(local["kivo-mesh-client-id"]).not.toBe("node-old-0000");
    expect({ ...local, "kivo-mesh-client-id": "id" }).toEqual({
      "kivo-mesh-name": "Ana",
      "kivo-mesh-role": "medic",
      "kivo-mesh-mode": "client",
      "kivo-mesh-client-id": "id",
    });
  });

  it.each([
    { search: "?name=Pat&role=patient&join=J1&patient=PAT-7", patientId: "PAT-7" },
    { search: "?name=Pat&role=patient&join=J1", patientId: null },
    { search: "?name=Ana&role=medic&join=J1&patient=PAT-7", patientId: null },
  ])("keeps the patient id only for a patient device ($search)", ({ search, patientId }) => {
    consumeJoinLink(search);
    expect(localStorage.getItem("kivo-patient-id")).toBe(patientId);
  });

  it.each([
    "?name=Ana&role=medic",
    "?name=Ana&join=J1",
    "?role=medic&join=J1",
    "?name=&role=medic&join=J1",
    "?name=Ana&role=medic&join=",
    "",
  ])("changes nothing for %j", (search) => {
    localStorage.setItem("kivo-mesh-name", "Old");
    localStorage.setItem("kivo-mesh-mode", "leader");
    localStorage.setItem("kivo-mesh-client-id", "node-old-0000");
    sessionStorage.setItem("kivo-field-session-token", "S-old");
    const before = snapshot();
    expect(consumeJoinLink(search)).toBe(false);
    expect(snapshot()).toEqual(before);
  });
});

describe("a join link in the address bar", () => {
  afterEach(() => {
    window.history.replaceState(null, "", "/");
  });

  it("leaves the address once taken, so a reload keeps the admitted session", async () => {
    window.history.replaceState(null, "", "/portal?name=Pat&role=patient&join=J1&patient=PAT-7&lang=fr#top");
    expect(consumeJoinLink()).toBe(true);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/portal?lang=fr#top");
    const clientId = localStorage.getItem("kivo-mesh-client-id");

    // The first request exchanges the join credential; a reload then finds no link to take.
    const seen = fakeFetch(() => new Response(JSON.stringify({ access_token: "S-1" }), { status: 200 }));
    const { getFieldSessionToken } = await import("../bridge/session");
    expect(await getFieldSessionToken()).toBe("S-1");
    expect(consumeJoinLink()).toBe(false);
    expect(localStorage.getItem("kivo-mesh-client-id")).toBe(clientId);
    expect(await getFieldSessionToken()).toBe("S-1");
    expect(seen.filter((r) => new URL(r.url).pathname === "/api/session").length).toBe(1);
  });

  it("keeps an address whose link is incomplete", () => {
    window.history.replaceState(null, "", "/?name=Ana&role=medic");
    expect(consumeJoinLink()).toBe(false);
    expect(window.location.search).toBe("?name=Ana&role=medic");
  });
});

describe("removeLegacyStorageKeys", () => {
  it("removes the old keys and prefixes, logging each, and keeps everything else", () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    for (const key of [
      "eve-a",
      "kivo-sync-queue",
      "kivo-triage-threads",
      "kivo-mesh-join-token",
      "kivo-field-session-token",
      "kivo-mesh-chat-board",
      "kivo-mesh-name",
      "kivo-lang",
      "neve-a",
    ]) {
      localStorage.setItem(key, "x");
    }
    sessionStorage.setItem("kivo-mesh-join-token", "J1");
    removeLegacyStorageKeys();
    expect(Object.keys(localStorage).sort()).toEqual(["kivo-lang", "kivo-mesh-name", "neve-a"]);
    expect(sessionStorage.getItem("kivo-mesh-join-token")).toBe("J1");
    expect(log.mock.calls.map((c) => c[0]).sort()).toEqual([
      "[KIVO] Removed legacy key: eve-a",
      "[KIVO] Removed legacy key: kivo-field-session-token",
      "[KIVO] Removed legacy key: kivo-mesh-chat-board",
      "[KIVO] Removed legacy key: kivo-mesh-join-token",
      "[KIVO] Removed legacy key: kivo-sync-queue",
      "[KIVO] Removed legacy key: kivo-triage-threads",
    ]);
  });
});

describe("boot", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"><div class="kivo-splash">Waking the machine…</div></div>';
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  afterEach(() => {
    removeShell();
    window.history.replaceState(null, "", "/");
    document.body.innerHTML = "";
    Reflect.deleteProperty(navigator, "serviceWorker");
  });

  async function bootModule() {
    vi.resetModules();
    return (await import("./boot")).boot;
  }

  it("marks the product, deletes the API cache, takes the join link before removing old keys, mounts", async () => {
    window.history.replaceState(null, "", "/?name=Ana&role=medic&join=J1");
    localStorage.setItem("eve-a", "1");
    const cacheDelete = vi.fn(async () => true);
    vi.stubGlobal("caches", { delete: cacheDelete, keys: async () => [] });
    fakeFetch(() => new Response("{}", { status: 503 }));
    const root = (await bootModule())();
    expect(document.documentElement.dataset.product).toBe("fieldkit");
    expect(cacheDelete).toHaveBeenCalledWith("api-cache");
    expect(sessionStorage.getItem("kivo-mesh-join-token")).toBe("J1");
    expect(localStorage.getItem("kivo-mesh-mode")).toBe("client");
    expect(localStorage.getItem("eve-a")).toBeNull();
    expect(console.log).toHaveBeenCalledWith("[KIVO] Removed legacy key: eve-a");
    await vi.waitFor(() => expect(document.querySelector(".kivo-splash-subtitle")?.textContent).toBe("Checking identity…"));
    root?.unmount();
  });

  it("in a browser registers /sw.js only after the load event, and logs a refusal", async () => {
    const register = vi.fn(async () => {
      throw new Error("404");
    });
    Object.defineProperty(navigator, "serviceWorker", { value: { register }, configurable: true });
    fakeFetch(() => new Response("{}", { status: 503 }));
    Object.defineProperty(document, "readyState", { value: "interactive", configurable: true });
    const root = (await bootModule())();
    expect(register).not.toHaveBeenCalled();
    window.dispatchEvent(new Event("load"));
    await vi.waitFor(() => expect(register).toHaveBeenCalledWith("/sw.js"));
    await vi.waitFor(() =>
      expect(console.warn).toHaveBeenCalledWith("[KIVO] Browser service worker registration failed:", "404"),
    );
    Reflect.deleteProperty(document, "readyState");
    root?.unmount();
  });

  it.each([
    {
      name: "a logo that loads becomes the window icon after the title",
      logo: () => new Response(new Uint8Array([137, 80, 78, 71]), { status: 200 }),
      shellOps: [
        ["plugin:window|set_title", { title: "KIVO Fieldkit" }],
        ["plugin:window|set_icon", { icon: [137, 80, 78, 71] }],
      ],
      warning: null,
    },
    {
      name: "a missing logo leaves the built-in icon and logs",
      logo: () => new Response("", { status: 404 }),
      shellOps: [["plugin:window|set_title", { title: "KIVO Fieldkit" }]],
      warning: "Product icon returned 404",
    },
  ])("on the desktop: $name", async ({ logo, shellOps, warning }) => {
    const { calls } = fakeShell((name) => (name === "get_health" ? Promise.reject("not yet") : null));
    const seen = fakeFetch((r) => (r.url.endsWith("/brand-logo.png") ? logo() : new Response("", { status: 404 })));
    const root = (await bootModule())();
    await vi.waitFor(() => expect(calls.filter((c) => c.name.startsWith("plugin:")).length).toBe(shellOps.length));
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.filter((c) => c.name.startsWith("plugin:")).map((c) => [c.name, c.args])).toEqual(shellOps);
    expect(seen.filter((r) => r.url.endsWith("/brand-logo.png")).length).toBe(1);
    // the window's own files come through XMLHttpRequest, which its engine serves
    expect(vi.mocked(fetch).mock.calls.some(([url]) => String(url).endsWith("/brand-logo.png"))).toBe(false);
    if (warning) {
      expect(console.warn).toHaveBeenCalledWith("[KIVO Fieldkit] Native product identity was not applied:", warning);
    } else {
      expect(console.warn).not.toHaveBeenCalledWith("[KIVO Fieldkit] Native product identity was not applied:", expect.anything());
    }
    root?.unmount();
  });

  it("on the desktop removes service workers and caches of an earlier browser-style run", async () => {
    const registrations = [{ unregister: vi.fn(async () => true) }, { unregister: vi.fn(async () => true) }];
    Object.defineProperty(navigator, "serviceWorker", {
      value: { getRegistrations: async () => registrations, register: vi.fn() },
      configurable: true,
    });
    const deleted: string[] = [];
    vi.stubGlobal("caches", { keys: async () => ["workbox-precache", "api-cache"], delete: async (n: string) => (deleted.push(n), true) });
    fakeShell(() => null);
    fakeFetch(() => new Response("", { status: 404 }));
    const root = (await bootModule())();
    await vi.waitFor(() => expect(deleted).toContain("workbox-precache"));
    expect(registrations.every((r) => r.unregister.mock.calls.length === 1)).toBe(true);
    expect(vi.mocked(console.info).mock.calls.filter((c) => c[0] === "[KIVO] Unregistered stale service worker")).toHaveLength(2);
    expect((navigator.serviceWorker as unknown as { register: ReturnType<typeof vi.fn> }).register).not.toHaveBeenCalled();
    root?.unmount();
  });

  it.each([
    { error: new Error("SecurityError"), logged: ["SecurityError"] },
    // the desktop engine's answer for a scheme that can hold no workers
    { error: new DOMException("The document is in an invalid state.", "InvalidStateError"), logged: [] },
  ])("a failing clean-up only logs, and caches are still deleted ($error.name)", async ({ error, logged }) => {
    Object.defineProperty(navigator, "serviceWorker", {
      value: { getRegistrations: async () => Promise.reject(error) },
      configurable: true,
    });
    const deleted: string[] = [];
    vi.stubGlobal("caches", { keys: async () => ["old"], delete: async (n: string) => (deleted.push(n), true) });
    fakeShell(() => null);
    fakeFetch(() => new Response("", { status: 404 }));
    const root = (await bootModule())();
    await vi.waitFor(() => expect(deleted).toContain("old"));
    const warnings = vi.mocked(console.warn).mock.calls.filter((c) => c[0] === "[KIVO] Stale WebView cleanup skipped:");
    expect(warnings.map((c) => c[1])).toEqual(logged);
    root?.unmount();
  });
});
