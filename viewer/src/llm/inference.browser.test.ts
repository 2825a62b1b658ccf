// The model socket in a browser, for a frame the conductor never sends: text that is not
// JSON. Everything else of this transport is proven against the real conductor and service
// (tests/browser/inference.test.mjs).
import { beforeEach, expect, it, vi } from "vitest";
import { streamInference } from "./inference";

class ScriptedSocket {
  static opened: ScriptedSocket[] = [];
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    ScriptedSocket.opened.push(this);
    queueMicrotask(() => this.onopen?.());
  }
  send(text: string) {
    this.sent.push(text);
    for (const data of ["not json {", JSON.stringify({ token: "Apply", seq: 0 }), JSON.stringify({ done: true })]) {
      this.onmessage?.({ data });
    }
  }
  close() {
    this.onclose?.();
  }
}

beforeEach(() => {
  vi.stubGlobal("WebSocket", ScriptedSocket);
  sessionStorage.setItem("kivo-field-session-token", "cred/+");
  vi.spyOn(console, "info").mockImplementation(() => {});
});

it("a frame that is not JSON is ignored and the stream goes on", async () => {
  const tokens: [string, number | undefined][] = [];
  await streamInference({ prompt: "Q", system: "S", maxTokens: 4, temperature: 0, requestId: "triage-1-2" }, (t, s) => tokens.push([t, s]));
  expect(tokens).toEqual([["Apply", 0]]);
  expect(ScriptedSocket.opened.map((s) => s.url)).toEqual(["ws://localhost:3000/inference/ws?session=cred%2F%2B"]);
});
