// The model client in the desktop window: the command runs the generation, the tokens of
// every running request arrive as events and are filtered by id.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeShell, removeShell } from "../testing/fakeBackend";

type Client = typeof import("./inference");
type Listener = (event: { event: string; payload: unknown }) => void;

async function load(handler: (name: string, args: unknown, emit: (payload: unknown) => void) => unknown) {
  const listeners = new Set<Listener>();
  const emit = (payload: unknown) => {
    for (const listener of [...listeners]) listener({ event: "inference-token", payload });
  };
  const desktop = fakeShell((name, args) => handler(name, args, emit));
  const subscribed: string[] = [];
  const listen = async (event: string, listener: Listener) => {
    subscribed.push(event);
    listeners.add(listener);
    return () => void listeners.delete(listener);
  };
  (desktop.shell as { listen: unknown }).listen = vi.fn(listen);
  vi.resetModules();
  const client: Client = await import("./inference");
  return { ...desktop, client, listeners, subscribed };
}

const call = (requestId: string, extra = {}) => ({ prompt: "Q", system: "S", maxTokens: 8, temperature: 0.2, requestId, ...extra });

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe("streamInference in the window", () => {
  it("sends the record with its defaults and hands on only this request's non-empty tokens", async () => {
    const { client, calls, listeners, subscribed } = await load((name, _args, emit) => {
      if (name !== "inference_stream") return null;
      emit({ request_id: "triage-1-a", token: "Apply", seq: 0 });
      emit({ request_id: "other-2-b", token: "Wrong", seq: 0 });
      emit({ request_id: "triage-1-a", token: "", seq: 1 });
      emit({ request_id: "triage-1-a", token: " pressure", seq: 2 });
      emit({ request_id: "triage-1-a", token: "unseen", done: true, seq: 3 });
      emit({ request_id: "triage-1-a", token: "!" });
      return { status: "ok" };
    });
    const tokens: [string, number | undefined][] = [];
    await client.streamInference(call("triage-1-a", { timeoutMs: 5000 }), (token, seq) => tokens.push([token, seq]));
    expect(tokens).toEqual([
      ["Apply", 0],
      [" pressure", 2],
      ["!", undefined],
    ]);
    expect(calls).toEqual([
      {
        name: "inference_stream",
        args: {
          request: { prompt: "Q", system: "S", maxTokens: 8, temperature: 0.2, persona: "", modelId: "medgemma", requestId: "triage-1-a", stream: true },
        },
      },
    ]);
    expect(subscribed).toEqual(["inference-token"]);
    expect(listeners.size).toBe(0);
  });

  it("two calls in turn each get only their own tokens", async () => {
    const { client } = await load((name, args, emit) => {
      const id = (args as { request: { requestId: string } }).request.requestId;
      emit({ request_id: "teddy-0-0", token: "stale" });
      emit({ request_id: id, token: id + ":1", seq: 1 });
      emit({ request_id: id, done: true });
      return name;
    });
    const first: string[] = [];
    const second: string[] = [];
    await client.streamInference(call("triage-1-1"), (token) => first.push(token));
    await client.streamInference(call("triage-2-2"), (token) => second.push(token));
    expect([first, second]).toEqual([["triage-1-1:1"], ["triage-2-2:1"]]);
  });

  it("a failing command rejects with its text unchanged and ends the subscription", async () => {
    const text = "Please complete the setup wizard first — models have not been downloaded yet.";
    const { client, listeners } = await load(() => Promise.reject(text));
    await expect(client.streamInference(call("triage-3-3"), () => {})).rejects.toThrow(new Error(text));
    expect(listeners.size).toBe(0);
  });

  it("on time-out stops the generation, waits for the stop, then rejects with the time-out text", async () => {
    const never = deferred<unknown>();
    const stopped = deferred<unknown>();
    const order: string[] = [];
    const { client, calls, listeners } = await load((name) => {
      order.push(name);
      if (name === "inference_stop") return stopped.promise.then(() => order.push("stopped"));
      return never.promise;
    });
    const outcome = client.streamInference(call("triage-4-4", { timeoutMs: 30 }), () => {}).catch((e: Error) => {
      order.push("rejected");
      return e.message;
    });
    await vi.waitFor(() => expect(order).toContain("inference_stop"));
    expect(order).toEqual(["inference_stream", "inference_stop"]);
    stopped.reject("stop failed");
    await expect(outcome).resolves.toBe("Local MedGemma did not finish in time. Please retry the request.");
    expect(order).toEqual(["inference_stream", "inference_stop", "rejected"]);
    expect(calls[1]).toEqual({ name: "inference_stop", args: undefined });
    expect(listeners.size).toBe(0);
  });

  it("stopInference invokes the command without arguments", async () => {
    const { client, calls } = await load(() => ({ status: "stopped" }));
    await client.stopInference();
    expect(calls).toEqual([{ name: "inference_stop", args: undefined }]);
  });
});

describe("request ids", () => {
  it.each([
    [0.5, "triage", "triage-1767225600000-8"],
    [0.0625, "teddy", "teddy-1767225600000-1"],
    [0.123456789, "triage", "triage-1767225600000-1f9add3739635f"],
  ] as const)("random %s gives %s ids of letters, digits and hyphens", async (fraction, prefix, id) => {
    const { client } = await load(() => null);
    vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) });
    vi.spyOn(Math, "random").mockReturnValue(fraction);
    expect(client.newRequestId(prefix)).toBe(id);
  });

  it("a caller without an id gets web-<ms>-<uuid>", async () => {
    const { client, calls } = await load(() => null);
    await client.streamInference({ prompt: "Q", system: "S", maxTokens: 1, temperature: 0, imageB64: null }, () => {});
    const sent = (calls[0]!.args as { request: { requestId: string; imageB64: unknown } }).request;
    expect(sent.requestId).toMatch(/^web-\d{13}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(sent.imageB64).toBeNull();
  });
});
