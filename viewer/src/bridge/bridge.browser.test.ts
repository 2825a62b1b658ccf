// The bridge as a phone's browser uses it: HTTP to the page's origin with the field session.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { inventoryItem, patientRecord, patientSummary, task } from "../testing/records";

type Bridge = typeof import("./index");
let bridge: Bridge;

const ORIGIN = "http://localhost:3000";
const NOT_ADMITTED = "This browser is not admitted to the KIVO field session. Scan a current join QR.";

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.resetModules();
  bridge = await import("./index");
});

afterEach(() => {
  vi.useRealTimers();
});

/** A device that already holds a field-session credential. */
function admitted(token = "S1") {
  sessionStorage.setItem("kivo-field-session-token", token);
}

describe("reads", () => {
  it.each([
    {
      name: "arguments become query parameters; null and undefined are left out",
      call: () => bridge.api("list_patients", "/patients", { status: null, full: undefined }),
      url: ORIGIN + "/api/patients",
    },
    {
      name: "an argument replaces a parameter of the same name already in the path",
      call: () => bridge.api("get_inventory_activity", "/inventory/activity?limit=50", { limit: 7 }),
      url: ORIGIN + "/api/inventory/activity?limit=7",
    },
    {
      name: "a path already beginning with /api is not prefixed again",
      call: () => bridge.api("load_sitemap", "/api/sitemap"),
      url: ORIGIN + "/api/sitemap",
      answer: { positions: {}, pivots: {} },
    },
    {
      name: "get_patient carries its id in the path and the query",
      call: () => bridge.getPatient("PAT-1"),
      url: ORIGIN + "/api/patients/PAT-1?patientId=PAT-1",
      answer: patientRecord(),
    },
    {
      name: "full records without a status filter ask for no status",
      call: () => bridge.listPatientsFull(),
      url: ORIGIN + "/api/patients?full=true",
    },
    {
      name: "full records with a status",
      call: () => bridge.listPatientsFull("admitted"),
      url: ORIGIN + "/api/patients?full=true&status=admitted",
    },
  ])("$name", async ({ call, url, answer }: { call: () => Promise<unknown>; url: string; answer?: unknown }) => {
    admitted();
    const seen = fakeFetch(() => json(answer ?? []));
    await call();
    expect(seen.map((r) => [r.method, r.url, r.headers.authorization])).toEqual([["GET", url, "Bearer S1"]]);
  });

  it("a poll sends back the ETag of its last answer, and a 304 gives that answer again", async () => {
    admitted();
    const rows = [0, 1, 2, 3, 4].map((n) => patientSummary({ id: "PAT-" + n }));
    const answers = [
      () => new Response(JSON.stringify([rows[1]]), { status: 200, headers: { "Content-Type": "application/json", ETag: '"t1"' } }),
      () => new Response(null, { status: 304, headers: { ETag: '"t1"' } }),
      () => new Response(JSON.stringify([rows[2]]), { status: 200, headers: { "Content-Type": "application/json", ETag: '"t2"' } }),
      () => new Response(null, { status: 304, headers: { ETag: '"t2"' } }),
      () => json({ error: "gone" }, 500, "Internal Server Error"),
      () => json([rows[3]]),
      () => json([rows[4]]),
    ];
    let round = 0;
    const seen = fakeFetch(() => answers[round++]!());
    const reads: unknown[] = [];
    for (let i = 0; i < 4; i++) reads.push(await bridge.listPatients());
    await expect(bridge.listPatients()).rejects.toThrow("HTTP 500: Internal Server Error");
    reads.push(await bridge.listPatients(), await bridge.listPatients());
    expect(reads).toEqual([[rows[1]], [rows[1]], [rows[2]], [rows[2]], [rows[3]], [rows[4]]]);
    // A refused answer and one without a tag leave nothing to send back.
    expect(seen.map((r) => r.headers["if-none-match"] ?? null)).toEqual([null, '"t1"', '"t1"', '"t2"', '"t2"', null, null]);
    expect(seen.every((r) => r.url === ORIGIN + "/api/patients")).toBe(true);
  });

  it("a kept answer is a fresh copy each time and is forgotten on request", async () => {
    admitted();
    let round = 0;
    const row = patientSummary({ id: "PAT-1" });
    const seen = fakeFetch(() =>
      round++ === 0
        ? new Response(JSON.stringify([row]), { status: 200, headers: { ETag: '"t1"' } })
        : new Response(null, { status: 304, headers: { ETag: '"t1"' } }),
    );
    const first = await bridge.listPatients();
    (first as { id: string }[])[0]!.id = "changed";
    expect(await bridge.listPatients()).toEqual([row]);
    bridge.forgetConditionalReads();
    await expect(bridge.listPatients()).rejects.toThrow("HTTP 304");
    expect(seen.map((r) => r.headers["if-none-match"] ?? null)).toEqual([null, '"t1"', null]);
  });

  it("raises the status and its text for an answer that is not OK", async () => {
    admitted();
    fakeFetch(() => json({ error: "x" }, 404, "Not Found"));
    await expect(bridge.api("list_wards", "/wards")).rejects.toThrow("HTTP 404: Not Found");
  });

  it.each([
    ["the backend's error text", () => json({ error: "Name must be 200 characters or fewer." }, 400, "Bad Request"), "Name must be 200 characters or fewer."],
    ["the status when the body is not JSON", () => new Response("<h1>down</h1>", { status: 502, statusText: "Bad Gateway" }), "HTTP 502: Bad Gateway"],
    ["the status when the body has no error text", () => json({ error: 7 }, 500, "Internal Server Error"), "HTTP 500: Internal Server Error"],
  ])("keeps the status message of a refused write and carries %s beside it", async (_name, answer, shown) => {
    admitted();
    fakeFetch(answer);
    const error = await bridge.createPatient({ name: "x" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(bridge.HttpError);
    expect((error as Error).message).toBe(shown.startsWith("HTTP") ? shown : "HTTP 400: Bad Request");
    expect(bridge.backendErrorText(error)).toBe(shown);
  });
});

describe("writes", () => {
  it.each([
    {
      name: "delete_roster_member sends the bare id as its body",
      call: () => bridge.apiMutate("delete_roster_member", "/roster/R1", { member_id: "R1", memberId: "R1" }),
      request: ["DELETE", ORIGIN + "/api/roster/R1", "R1"],
      answer: { deleted: "R1" },
    },
    {
      name: "delete_patient sends the whole arguments object",
      call: () => bridge.deletePatient("PAT-1"),
      request: ["DELETE", ORIGIN + "/api/patients/PAT-1", { patientId: "PAT-1" }],
    },
    {
      name: "update_ commands are PUT with the selected body",
      call: () => bridge.updateInventoryLocation("loc 2", { id: "loc 2", name: "Tent" }),
      request: ["PUT", ORIGIN + "/api/inventory/locations/loc%202", { id: "loc 2", name: "Tent" }],
      answer: { id: "loc 2", name: "Tent" },
    },
    {
      name: "clear_ commands are DELETE with an empty object",
      call: () => bridge.apiMutate("clear_chat", "/mesh/chat", {}),
      request: ["DELETE", ORIGIN + "/api/mesh/chat", {}],
    },
    {
      name: "a selected body that is undefined is sent as {}",
      call: () => bridge.apiMutate("create_task", "/tasks", { task: undefined as never }),
      request: ["POST", ORIGIN + "/api/tasks", {}],
      answer: task(),
    },
    {
      name: "no arguments at all is sent as {}",
      call: () => bridge.apiMutate("inference_stop", "/inference/stop"),
      request: ["POST", ORIGIN + "/api/inference/stop", {}],
    },
    {
      name: "the first body key present wins over later ones",
      call: () =>
        bridge.apiMutate("add_patient_event", "/patients/P/events", {
          patientId: "P",
          event: { id: "E", timestamp: "t", type: "note", summary: "s" },
        }),
      request: ["POST", ORIGIN + "/api/patients/P/events", { id: "E", timestamp: "t", type: "note", summary: "s" }],
      answer: patientRecord({ id: "P" }),
    },
  ])("$name", async ({ call, request, answer }: { call: () => Promise<unknown>; request: unknown[]; answer?: unknown }) => {
    admitted();
    const seen = fakeFetch(() => json(answer ?? null));
    await call();
    expect(seen.map((r) => [r.method, r.url, r.body])).toEqual([request]);
    expect(seen[0]?.headers["content-type"]).toBe("application/json");
  });

  it.each([
    { stored: null, query: "unknown" },
    { stored: "Ana María", query: "Ana%20Mar%C3%ADa" },
  ])("consume sends the amount as the body and the operator ($stored) in the query", async ({ stored, query }) => {
    admitted();
    if (stored) localStorage.setItem("kivo-mesh-name", stored);
    const seen = fakeFetch(() => json(inventoryItem({ id: "I1" })));
    const updates = vi.fn();
    const stop = (await import("../events")).subscribe("kivo-inventory-update", updates);
    await bridge.consumeInventory("I1", 3);
    stop();
    expect(seen.map((r) => [r.method, r.url, r.body])).toEqual([
      ["POST", ORIGIN + "/api/inventory/I1/consume?modified_by=" + query, { amount: 3 }],
    ]);
    expect(updates).toHaveBeenCalledTimes(1);
  });
});

describe("admission", () => {
  function joinLink(join = "J1", clientId = "node-abc-wxyz") {
    sessionStorage.setItem("kivo-mesh-join-token", join);
    localStorage.setItem("kivo-mesh-client-id", clientId);
  }

  it("two requests at once exchange the join credential once, and both carry the session", async () => {
    joinLink();
    const seen = fakeFetch((r) =>
      r.url.endsWith("/api/session") ? json({ access_token: "S9", token_type: "Bearer" }) : json([]),
    );
    await Promise.all([bridge.api("list_tasks", "/tasks"), bridge.api("list_roster", "/roster")]);
    const sessions = seen.filter((r) => r.url === ORIGIN + "/api/session");
    expect(sessions).toEqual([
      {
        url: ORIGIN + "/api/session",
        method: "POST",
        headers: { authorization: "Bearer J1", "content-type": "application/json" },
        body: { client_id: "node-abc-wxyz" },
      },
    ]);
    expect(seen.filter((r) => r.url !== ORIGIN + "/api/session").map((r) => r.headers.authorization)).toEqual([
      "Bearer S9",
      "Bearer S9",
    ]);
    expect(sessionStorage.getItem("kivo-field-session-token")).toBe("S9");
    expect(sessionStorage.getItem("kivo-mesh-join-token")).toBeNull();
  });

  it.each([
    { name: "no join credential", setup: () => localStorage.setItem("kivo-mesh-client-id", "node-a-bcde"), answer: null, error: NOT_ADMITTED },
    { name: "no client id", setup: () => sessionStorage.setItem("kivo-mesh-join-token", "J1"), answer: null, error: NOT_ADMITTED },
    {
      name: "refused exchange",
      setup: () => joinLink(),
      answer: () => json({ error: "expired" }, 401, "Unauthorized"),
      error: "Field session admission failed (HTTP 401). Scan a current join QR.",
    },
    {
      name: "answer without a credential",
      setup: () => joinLink(),
      answer: () => json({ access_token: "" }),
      error: "Field session admission returned no credential.",
    },
    {
      name: "answer that is not JSON",
      setup: () => joinLink(),
      answer: () => new Response("<html>", { status: 200 }),
      error: "Field session admission returned no credential.",
    },
  ])("fails for $name", async ({ setup, answer, error }) => {
    setup();
    const seen = fakeFetch((r) => (answer ? answer() : json({ unexpected: r.url })));
    await expect(bridge.getFieldSessionToken()).rejects.toThrow(error);
    expect(seen.length).toBe(answer ? 1 : 0);
    // a failed admission is not remembered: the next call tries again
    if (answer) {
      await expect(bridge.getFieldSessionToken()).rejects.toThrow(error);
      expect(seen.length).toBe(2);
    }
  });
});

describe("401 retry", () => {
  it("after the conductor restarts, the spent join credential means one failure and no loop", async () => {
    admitted("OLD");
    localStorage.setItem("kivo-mesh-client-id", "node-a-bcde");
    const seen = fakeFetch(() => json({ error: "Invalid field session credential" }, 401, "Unauthorized"));
    await expect(bridge.api("list_tasks", "/tasks")).rejects.toThrow(NOT_ADMITTED);
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([[ORIGIN + "/api/tasks", "Bearer OLD"]]);
    expect(sessionStorage.getItem("kivo-field-session-token")).toBeNull();
  });

  it("re-admits with a join credential stored since, and sends exactly once more", async () => {
    admitted("OLD");
    sessionStorage.setItem("kivo-mesh-join-token", "J2");
    localStorage.setItem("kivo-mesh-client-id", "node-a-bcde");
    const seen = fakeFetch((r) => {
      if (r.url.endsWith("/api/session")) return json({ access_token: "NEW" });
      return json({ error: "no" }, 401, "Unauthorized");
    });
    const response = await bridge.authorizedFetch(ORIGIN + "/api/mesh/chat");
    expect(response.status).toBe(401);
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([
      [ORIGIN + "/api/mesh/chat", "Bearer OLD"],
      [ORIGIN + "/api/session", "Bearer J2"],
      [ORIGIN + "/api/mesh/chat", "Bearer NEW"],
    ]);
  });

  it("keeps the request's own headers and body on the retry", async () => {
    admitted("OLD");
    sessionStorage.setItem("kivo-mesh-join-token", "J2");
    localStorage.setItem("kivo-mesh-client-id", "node-a-bcde");
    let chats = 0;
    const seen = fakeFetch((r) => {
      if (r.url.endsWith("/api/session")) return json({ access_token: "NEW" });
      return chats++ === 0 ? json({}, 401, "Unauthorized") : json({ id: "MSG-1" });
    });
    const response = await bridge.authorizedFetch(ORIGIN + "/api/mesh/chat", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Trace": "t" },
      body: JSON.stringify({ message: "hi" }),
    });
    expect(await response.json()).toEqual({ id: "MSG-1" });
    expect(seen[2]).toEqual({
      url: ORIGIN + "/api/mesh/chat",
      method: "POST",
      headers: { authorization: "Bearer NEW", "content-type": "application/json", "x-trace": "t" },
      body: { message: "hi" },
    });
  });

  it("a request refused with an old credential leaves a newer one in place", async () => {
    admitted("OLD");
    const seen = fakeFetch((r) => {
      if (r.headers.authorization === "Bearer OLD") {
        // meanwhile another request obtained a fresh credential
        sessionStorage.setItem("kivo-field-session-token", "FRESH");
        return json({}, 401, "Unauthorized");
      }
      return json([]);
    });
    await bridge.api("list_roster", "/roster");
    expect(seen.map((r) => r.headers.authorization)).toEqual(["Bearer OLD", "Bearer FRESH"]);
    expect(sessionStorage.getItem("kivo-field-session-token")).toBe("FRESH");
  });
});

describe("desktop-only operations in a browser", () => {
  it("nativeCall answers null without a request", async () => {
    const seen = fakeFetch(() => json({}));
    await expect(bridge.nativeCall("startup_status")).resolves.toBeNull();
    expect(console.info).toHaveBeenCalledWith("[api] nativeCall(startup_status) skipped — not available in browser mode");
    expect(seen).toEqual([]);
  });

  it("uploadAttachment fails without a request: there is no upload route", async () => {
    admitted();
    const seen = fakeFetch(() => json({ filename: "a.png", patientId: "PAT-1" }));
    await expect(bridge.uploadAttachment("PAT-1", new File(["x"], "a.png"))).rejects.toThrow(
      new Error("Attachment upload failed"),
    );
    // The window's size refusal is not a browser's: any file fails the same way, unsent.
    const large = new File(["x"], "wound.mp4");
    Object.defineProperty(large, "size", { value: bridge.MAX_ATTACHMENT_BYTES + 1 });
    await expect(bridge.uploadAttachment("PAT-1", large)).rejects.toThrow(new Error("Attachment upload failed"));
    expect(seen).toEqual([]);
  });

  it("deleteAttachment sends DELETE to the file's own address, its name encoded", async () => {
    admitted();
    const seen = fakeFetch(() => json({ deleted: "scan 1#.png", patientId: "PAT-1" }));
    await expect(bridge.deleteAttachment("PAT-1", "scan 1#.png")).resolves.toEqual({ deleted: "scan 1#.png", patientId: "PAT-1" });
    expect(seen.map((r) => [r.method, r.url, r.headers.authorization])).toEqual([
      ["DELETE", ORIGIN + "/api/patients/PAT-1/attachments/scan%201%23.png", "Bearer S1"],
    ]);
  });

  it("loadAttachment fetches with the credential and names the failing status", async () => {
    admitted();
    const seen = fakeFetch(() => new Response("gone", { status: 404 }));
    await expect(bridge.loadAttachment("PAT-1", "scan 1.JPG")).rejects.toThrow("Attachment request failed (HTTP 404)");
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([
      [ORIGIN + "/api/patients/PAT-1/attachments/scan%201.JPG", "Bearer S1"],
    ]);
  });
});

describe("speech and translation", () => {
  async function sent(call: () => Promise<unknown>): Promise<SeenRequest[]> {
    admitted();
    const seen = fakeFetch(() => json({ error: "Translation service is not ready" }, 503, "Service Unavailable"));
    await call();
    return seen;
  }

  it.each([
    {
      name: "translateText",
      call: () => bridge.translateText("hola", "es", "en"),
      request: ["POST", ORIGIN + "/api/translate", { text: "hola", source: "es", target: "en" }],
    },
    {
      name: "translateBatch",
      call: () => bridge.translateBatch(["a", "b"], "en", "de"),
      request: ["POST", ORIGIN + "/api/translate/batch", { texts: ["a", "b"], source: "en", target: "de" }],
    },
    {
      name: "ttsSynthesize with its defaults",
      call: () => bridge.ttsSynthesize("Hello"),
      request: ["POST", ORIGIN + "/tts/synthesize", { text: "Hello", voice: "auto", speed: 1, lang: "en" }],
    },
    {
      name: "ttsSynthesizeMulti with its default speed",
      call: () => bridge.ttsSynthesizeMulti([{ text: "Hi", lang: "en" }]),
      request: ["POST", ORIGIN + "/tts/synthesize-multi", { segments: [{ text: "Hi", lang: "en" }], speed: 1 }],
    },
  ])("$name posts its request to the conductor", async ({ call, request }) => {
    const seen = await sent(call);
    expect(seen.map((r) => [r.method, r.url, r.body])).toEqual([request]);
  });

  it("an error answer of the translation twin arrives as its body", async () => {
    admitted();
    fakeFetch(() => json({ error: "Translation service is not ready" }, 503, "Service Unavailable"));
    await expect(bridge.translateText("hola", "es", "en")).resolves.toEqual({ error: "Translation service is not ready" });
  });

  it("sttListen posts the form itself", async () => {
    admitted();
    const seen = fakeFetch(() => json({ text: "hello", language: "en" }));
    const form = new FormData();
    form.append("audio", new Blob(["RIFF"], { type: "audio/wav" }), "clip.wav");
    await expect(bridge.sttListen(form)).resolves.toEqual({ text: "hello", language: "en" });
    expect(seen[0]?.url).toBe(ORIGIN + "/stt/listen");
    expect(seen[0]?.body).toBe(form);
  });
});

describe("sockets", () => {
  it.each([
    { path: "/inference/ws", credential: "a b&c", target: "service" as const, url: "ws://localhost:3000/inference/ws?session=a%20b%26c" },
    { path: "/translate-live/input", credential: null, target: "service" as const, url: "ws://localhost:3000/translate-live/input" },
    { path: "/ws/node-1", credential: "S1", target: "hub" as const, url: "ws://localhost:3000/ws/node-1?join=S1" },
  ])("$path on the page's host", ({ path, credential, target, url }) => {
    expect(bridge.socketUrl(path, credential, target)).toBe(url);
  });

  it("the hub socket encodes the client id", () => {
    expect(bridge.meshSocketUrl("node/1", "S1")).toBe("ws://localhost:3000/ws/node%2F1?join=S1");
  });

  it("a service socket address carries a current credential", async () => {
    admitted("S7");
    await expect(bridge.serviceSocketUrl("/inference/ws")).resolves.toBe("ws://localhost:3000/inference/ws?session=S7");
  });
});

describe("static files", () => {
  it.each([
    { options: undefined, init: undefined },
    { options: { bypassCache: true }, init: { cache: "no-store" } },
  ])("are fetched from the conductor without a credential ($options)", async ({ options, init }) => {
    admitted();
    const seen = fakeFetch(() => json({}));
    await bridge.fetchAsset("/locales/de.json?v=5", options);
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([[ORIGIN + "/locales/de.json?v=5", undefined]]);
    expect(vi.mocked(fetch).mock.calls[0]?.[1]).toEqual(init);
  });
});

describe("module facts", () => {
  it("names the transport once and resolves against the page origin", () => {
    expect(bridge.isNative).toBe(false);
    expect(bridge.BASE).toBe("/api");
    expect(bridge.resolveUrl("/api/patient/me")).toBe(ORIGIN + "/api/patient/me");
    expect(console.info).toHaveBeenCalledWith("[api] Transport: HTTP " + ORIGIN);
  });
});
