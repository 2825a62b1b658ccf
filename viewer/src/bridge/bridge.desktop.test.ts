// The bridge in the desktop window: commands through the shell's bridge object, raw requests
// to the loopback listener with the window's own field session.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, fakeShell, json, removeShell } from "../testing/fakeBackend";
import { fieldSession, inventoryItem, ward } from "../testing/records";

type Bridge = typeof import("./index");

const LOOPBACK = "http://127.0.0.1:7778";

async function load(handler: (name: string, args: unknown) => unknown) {
  const desktop = fakeShell(handler);
  vi.resetModules();
  const bridge: Bridge = await import("./index");
  return { ...desktop, bridge };
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  removeShell();
});

describe("commands", () => {
  it("reads and writes call the command with the arguments unchanged and send no request", async () => {
    const seen = fakeFetch(() => json({}));
    const answers: Record<string, unknown> = {
      list_wards: [ward({ id: "ward-1" })],
      delete_roster_member: { deleted: "R1" },
      consume_inventory: inventoryItem({ id: "I1" }),
    };
    const { bridge, calls } = await load((name) => answers[name]);
    await expect(bridge.listWards()).resolves.toEqual([ward({ id: "ward-1" })]);
    await bridge.apiMutate("delete_roster_member", "/roster/R1", { member_id: "R1", memberId: "R1" });
    await bridge.consumeInventory("I1", 2);
    expect(calls).toEqual([
      { name: "list_wards", args: undefined },
      { name: "delete_roster_member", args: { member_id: "R1", memberId: "R1" } },
      { name: "consume_inventory", args: { id: "I1", restock: { amount: 2 }, modifiedBy: "unknown" } },
    ]);
    expect(seen).toEqual([]);
    expect(bridge.isNative).toBe(true);
    expect(console.info).toHaveBeenCalledWith("[api] Transport: desktop command bridge");
  });

  it("a command's error text comes back unchanged", async () => {
    const { bridge } = await load(() => {
      throw "Patient not found";
    });
    await expect(bridge.getPatient("PAT-404")).rejects.toThrow(new Error("Patient not found"));
  });

  it("nativeCall turns a failure into null and a warning", async () => {
    const { bridge } = await load(() => Promise.reject("Invalid patient ID"));
    await expect(bridge.nativeCall("discharge_qr", { patientId: "x" })).resolves.toBeNull();
    expect(console.warn).toHaveBeenCalledWith("[api] invoke(discharge_qr) failed:", "Invalid patient ID");
  });

  it("speech answers are wrapped as a JSON response with status 200", async () => {
    const { bridge, calls } = await load(() => ({ audio_base64: "data:audio/wav;base64,UklG" }));
    const response = await bridge.ttsSynthesize("Hello", undefined, 0.9, "de");
    expect(response.status).toBe(200);
    expect(response.headers.get("Content-Type")).toBe("application/json");
    expect(await response.json()).toEqual({ audio_base64: "data:audio/wav;base64,UklG" });
    await bridge.ttsSynthesizeMulti([{ text: "a", lang: "en" }], 1.5);
    expect(calls).toEqual([
      { name: "tts_synthesize", args: { request: { text: "Hello", voice: "auto", speed: 0.9, lang: "de" } } },
      { name: "tts_synthesize_multi", args: { request: { segments: [{ text: "a", lang: "en" }], speed: 1.5 } } },
    ]);
  });

  it.each([
    { language: "de", args: { audioDataB64: "UklGRg==", language: "de" } },
    { language: "", args: { audioDataB64: "UklGRg==" } },
    { language: null, args: { audioDataB64: "UklGRg==" } },
  ])("sttListen sends the clip's base64 (language $language)", async ({ language, args }) => {
    const { bridge, calls } = await load(() => ({ text: "hi" }));
    const form = new FormData();
    form.append("audio", new Blob(["RIFF"], { type: "audio/wav" }), "clip.wav");
    if (language !== null) form.append("language", language);
    await bridge.sttListen(form);
    expect(calls).toEqual([{ name: "stt_listen", args }]);
  });

  it("sttListen without a clip fails before calling anything", async () => {
    const { bridge, calls } = await load(() => ({}));
    await expect(bridge.sttListen(new FormData())).rejects.toThrow("No audio data provided for STT");
    expect(calls).toEqual([]);
  });
});

describe("attachments", () => {
  it("upload and load go to the loopback listener as binary bodies, not through the command bridge", async () => {
    const urls: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => (urls.push(blob as Blob), "blob:1"));
    const { bridge, calls } = await load((name) => (name === "desktop_field_session" ? fieldSession({ access_token: "W1" }) : {}));
    const seen = fakeFetch((request) =>
      request.method === "POST" ? json({ filename: "scan 1#.JPG", patientId: "PAT-1" }) : new Response(new Uint8Array([255, 216, 255])),
    );
    const file = new File([new Uint8Array([1, 2, 250])], "scan 1#.JPG");
    await expect(bridge.uploadAttachment("PAT-1", file)).resolves.toEqual({ filename: "scan 1#.JPG", patientId: "PAT-1" });
    await expect(bridge.loadAttachment("PAT-1", "scan one.JPG")).resolves.toBe("blob:1");
    expect(calls.map((call) => call.name)).toEqual(["desktop_field_session"]);
    expect(seen).toMatchObject([
      {
        url: LOOPBACK + "/api/patients/PAT-1/attachments?filename=scan%201%23.JPG",
        method: "POST",
        headers: { authorization: "Bearer W1", "content-type": "application/octet-stream" },
      },
      { url: LOOPBACK + "/api/patients/PAT-1/attachments/scan%20one.JPG", method: "GET", headers: { authorization: "Bearer W1" } },
    ]);
    // the file itself is the body: nothing read it into the page first
    expect(seen[0]!.body).toBe(file);
    expect(urls[0]?.type).toBe("image/jpeg");
    expect([...new Uint8Array(await urls[0]!.arrayBuffer())]).toEqual([255, 216, 255]);
  });

  it("a refused upload and a refused read raise their messages", async () => {
    const { bridge } = await load((name) => (name === "desktop_field_session" ? fieldSession({ access_token: "W1" }) : {}));
    const answers = [
      json({ error: "Patient not found" }, 404, "Not Found"),
      new Response("Attachment is larger than the 64 MiB an upload may carry", { status: 413 }),
      new Response("Not found", { status: 404 }),
    ];
    fakeFetch(() => answers.shift()!);
    await expect(bridge.uploadAttachment("PAT-1", new File(["x"], "a.txt"))).rejects.toThrow(new Error("Patient not found"));
    await expect(bridge.uploadAttachment("PAT-1", new File(["x"], "a.txt"))).rejects.toThrow(
      new Error("Attachment upload failed (HTTP 413)"),
    );
    await expect(bridge.loadAttachment("PAT-1", "a.txt")).rejects.toThrow("Attachment request failed (HTTP 404)");
  });

  it.each([
    { size: 67_108_864, sent: true },
    { size: 67_108_865, sent: false },
    { size: 200 * 1_048_576, sent: false },
  ])("a file of $size bytes is sent: $sent", async ({ size, sent }) => {
    const { bridge } = await load((name) => (name === "desktop_field_session" ? fieldSession({ access_token: "W1" }) : {}));
    const seen = fakeFetch(() => json({ filename: "wound.mp4", patientId: "PAT-1" }));
    const file = new File(["x"], "wound.mp4", { type: "video/mp4" });
    Object.defineProperty(file, "size", { value: size });
    const read = vi.spyOn(file, "arrayBuffer");
    const upload = bridge.uploadAttachment("PAT-1", file);
    if (sent) {
      await expect(upload).resolves.toEqual({ filename: "wound.mp4", patientId: "PAT-1" });
      expect(seen.map((request) => request.body)).toEqual([file]);
    } else {
      await expect(upload).rejects.toBeInstanceOf(bridge.AttachmentTooLargeError);
      await expect(upload).rejects.toThrow(/^"wound\.mp4" is [0-9.]+ MiB: an attachment may be at most 64\.0 MiB, so it was not uploaded\.$/);
      expect(seen).toEqual([]);
    }
    expect(read).not.toHaveBeenCalled();
  });
});

describe("the window's own field session", () => {
  it("is minted once for concurrent requests and sent to the loopback listener", async () => {
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-client-id", "node-k-0001");
    const mint = deferred<unknown>();
    const { bridge, calls } = await load((name) => (name === "desktop_field_session" ? mint.promise : null));
    const seen = fakeFetch(() => json([]));
    const both = Promise.all([
      bridge.authorizedFetch(bridge.resolveUrl("/api/mesh/chat")),
      bridge.authorizedFetch(bridge.resolveUrl("/api/patient/me")),
    ]);
    mint.resolve(fieldSession({ access_token: "D1" }));
    await both;
    expect(calls).toEqual([
      { name: "desktop_field_session", args: { clientId: "node-k-0001", name: "Ana", role: "responder" } },
    ]);
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([
      [LOOPBACK + "/api/mesh/chat", "Bearer D1"],
      [LOOPBACK + "/api/patient/me", "Bearer D1"],
    ]);
  });

  it("without a stored identity it gives itself a client id and the default name and role", async () => {
    const { bridge, calls } = await load(() => (fieldSession({ access_token: "D1" })));
    await bridge.getFieldSessionToken();
    const args = calls[0]?.args as { clientId: string; name: string; role: string };
    expect(args.clientId).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(localStorage.getItem("kivo-mesh-client-id")).toBe(args.clientId);
    expect([args.name, args.role]).toEqual(["Volunteer", "responder"]);
  });

  it("a 401 re-mints once and sends once more; a second 401 is returned as it is", async () => {
    let minted = 0;
    const { bridge } = await load(() => (fieldSession({ access_token: "D" + ++minted })));
    const seen = fakeFetch(() => json({ error: "Missing field session credential" }, 401, "Unauthorized"));
    const response = await bridge.authorizedFetch(LOOPBACK + "/api/tasks");
    expect(response.status).toBe(401);
    expect(seen.map((r) => r.headers.authorization)).toEqual(["Bearer D1", "Bearer D2"]);
    expect(minted).toBe(2);
  });

  it("a mint that fails rejects the request and is tried again next time", async () => {
    let attempts = 0;
    const { bridge } = await load(() => (++attempts === 1 ? Promise.reject("Mesh host not ready") : fieldSession({ access_token: "D2" })));
    await expect(bridge.getFieldSessionToken()).rejects.toThrow("Mesh host not ready");
    await expect(bridge.getFieldSessionToken()).resolves.toBe("D2");
  });

  it("model sockets open on the loopback listener with the session, the hub socket directly with the session too", async () => {
    const { bridge } = await load(() => (fieldSession({ access_token: "D 1" })));
    await expect(bridge.serviceSocketUrl("/inference/ws")).resolves.toBe("ws://127.0.0.1:7778/inference/ws?session=D%201");
    expect(bridge.meshSocketUrl("node-k-0001", "D 1")).toBe("ws://127.0.0.1:7779/ws/node-k-0001?session=D%201");
    expect(bridge.resolveUrl("/api/roster/R1/avatar")).toBe(LOOPBACK + "/api/roster/R1/avatar");
  });
});

describe("the window's own files", () => {
  it("come through XMLHttpRequest as a Response, whatever their status", async () => {
    const { bridge } = await load(() => null);
    const seen = fakeFetch((r) =>
      r.url.includes("/en.json") ? json({ "app.title": "KIVO Fieldkit" }) : new Response("<!doctype html>", { status: 404 }),
    );
    const found = await bridge.fetchAsset("/locales/en.json?v=1");
    expect([found.status, await found.json()]).toEqual([200, { "app.title": "KIVO Fieldkit" }]);
    const missing = await bridge.fetchAsset("/logos/xx.png", { bypassCache: true });
    expect([missing.ok, await missing.text()]).toEqual([false, "<!doctype html>"]);
    expect(seen.map((r) => r.url)).toEqual(["http://localhost:3000/locales/en.json?v=1", "http://localhost:3000/logos/xx.png"]);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("a file the window cannot load rejects", async () => {
    const { bridge } = await load(() => null);
    fakeFetch(() => Promise.reject(new Error("UrlNotFound")));
    await expect(bridge.fetchAsset("/data/x.json")).rejects.toThrow("Failed to load /data/x.json");
  });
});
