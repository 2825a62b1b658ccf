// The model client in kivo-triage's own window: `inference_stream` on the real language-model
// service with the tiny scripted model, its tokens as `inference-token` events. The start-up
// warms every model service, so each gets its tiny model; Speak mode hears a sentence spoken
// by espeak-ng through the live-translation sockets.
import { copyFileSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeProbe } from "../browser/probe.mjs";
import { buildPath, run, waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const TIMED_OUT = "Local MedGemma did not finish in time. Please retry the request.";
// After the turn prompt the model says " hello world" over and over until its token limit.
const ENDLESS = ["\n", "▁hello", "▁hello", "▁world", "▁world", "▁hello"];

async function prepareModels(folders) {
  const written = await run(buildPath("KIVO_TINY_MODEL_WRITER"), [join(folders.models, "tiny-medgemma-test.gguf"), ...ENDLESS]);
  if (written.code !== 0) throw new Error(`the tiny model was not written: ${written.err}`);
  copyFileSync(buildPath("KIVO_WHISPER_TINY_MODEL"), join(folders.models, "ggml-tiny.bin"));
  symlinkSync(join(buildPath("KIVO_NLLB_TINY_DIR"), "ending", "nllb-200-distilled-600M-ct2"), join(folders.models, "nllb-200-distilled-600M-ct2"));
  const voice = join(folders.root, "tiny-kokoro");
  const made = await run("/usr/bin/python3", [buildPath("KIVO_TTS_TINY_SCRIPT"), voice]);
  if (made.code !== 0) throw new Error(`the tiny speech model was not written: ${made.err}`);
  for (const name of ["kokoro-v1.0.onnx", "voices-v1.0.bin"]) copyFileSync(join(voice, name), join(folders.models, name));
  writeFileSync(join(folders.data, ".onboarding_complete"), JSON.stringify({ language: "en", version: 1 }));
  // what Speak mode hears: one spoken sentence
  const spoken = await run("/usr/bin/espeak-ng", ["-w", join(folders.root, "voice.wav"), "The patient has a broken arm."]);
  if (spoken.code !== 0) throw new Error(`the spoken sentence was not written: ${spoken.err}`);
}

describe("the language-model client in the desktop window", () => {
  let app;

  beforeAll(async () => {
    const probe = await bridgeProbe();
    // The receipt is written before the start (prepareModels): passing the wizard through
    // onboarding_complete would mark the start-up ready before the models are warmed.
    app = await DesktopApp.start({ prepare: prepareModels, onboarded: false });
    await app.listenersUp();
    await app.evaluate(probe);
    await app.startupReady();
  }, 360_000);

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  // What the commands wrote to the event log: "<event>" or "<event> <request id>".
  const inferenceEvents = () =>
    readFileSync(join(app.folders.data, "KIVO_install.log"), "utf8")
      .split("\n")
      .filter((line) => line.includes("[INFERENCE]"))
      .map((line) => [/event=(\S+)/.exec(line)?.[1], /request_id=(\S+)/.exec(line)?.[1]].filter(Boolean).join(" "));

  // One call in the window: its tokens with their seq, how it ended, the events it caused.
  async function stream(call) {
    const before = inferenceEvents().length;
    const result = await app.evaluate(async (call) => {
      const tokens = [];
      try {
        await window.kivoProbe.llm.streamInference(call, (token, seq) => tokens.push({ token, seq }));
        return { tokens, outcome: "resolved" };
      } catch (error) {
        return { tokens, outcome: error.message };
      }
    }, call);
    return { ...result, events: inferenceEvents().slice(before) };
  }

  it("two calls in turn each get only their own tokens, in order, and nothing after done", async () => {
    const ids = await app.evaluate(() => [window.kivoProbe.llm.newRequestId("triage"), window.kivoProbe.llm.newRequestId("teddy")]);
    expect(ids[0]).toMatch(/^triage-\d{13}-[0-9a-f]+$/);
    expect(ids[1]).toMatch(/^teddy-\d{13}-[0-9a-f]+$/);
    const first = await stream({ prompt: "Q", system: "S", maxTokens: 6, temperature: 0.2, requestId: ids[0] });
    const second = await stream({ prompt: "R", system: "S", maxTokens: 3, temperature: 0.2, requestId: ids[1] });
    expect([first.outcome, first.tokens.map((t) => t.seq)]).toEqual(["resolved", [1, 2, 3, 4, 5, 6]]);
    expect([second.outcome, second.tokens.map((t) => t.seq)]).toEqual(["resolved", [1, 2, 3]]);
    // the ids reach the backend unchanged (an id it had to replace would lose every token)
    expect([first.events, second.events]).toEqual([
      [`request_start ${ids[0]}`, `request_complete ${ids[0]}`],
      [`request_start ${ids[1]}`, `request_complete ${ids[1]}`],
    ]);
    expect([...first.tokens, ...second.tokens].every((t) => typeof t.token === "string" && t.token !== "")).toBe(true);
  });

  it("on time-out the generation is stopped (inference_stop) and the call rejects with the time-out text", async () => {
    const { outcome, events } = await stream({ prompt: "long ".repeat(400), system: "S", maxTokens: 2048, temperature: 0, timeoutMs: 50 });
    expect(outcome).toBe(TIMED_OUT);
    expect(events.slice(0, 2)).toEqual([expect.stringMatching(/^request_start web-\d{13}-[0-9a-f-]{36}$/), "stop_requested"]);
    await waitFor(
      "the service to take a request again",
      async () => (await stream({ prompt: "ping", system: "", maxTokens: 1, temperature: 0, timeoutMs: 20_000 })).outcome === "resolved",
      60_000,
      250,
    );
  });

  it("a live translation runs on the loopback sockets with the window's session, from cut to done", async () => {
    const voice = readFileSync(join(app.folders.root, "voice.wav")).toString("base64");
    await app.evaluateAfterGesture(async (voice) => {
      const probe = { urls: [], seen: [] };
      window.__liveProbe = probe;
      const NativeSocket = window.WebSocket;
      probe.restore = () => (window.WebSocket = NativeSocket);
      window.WebSocket = class extends NativeSocket {
        constructor(url, protocols) {
          super(url, protocols);
          probe.urls.push(String(url));
        }
      };
      // the microphone: half a second of silence, the spoken sentence, then silence
      const bytes = Uint8Array.from(atob(voice), (c) => c.charCodeAt(0));
      const player = new AudioContext();
      probe.player = player;
      const speech = await player.decodeAudioData(bytes.buffer);
      const microphone = player.createMediaStreamDestination();
      const source = player.createBufferSource();
      source.buffer = speech;
      source.connect(microphone);
      source.start(player.currentTime + 0.5);
      const live = new window.kivoProbe.translator.LiveSession();
      probe.live = live;
      live.subscribe(() => {
        const { state, translating } = live.getSnapshot();
        const step = state + (translating ? "+translating" : "");
        if (probe.seen.at(-1) !== step) probe.seen.push(step);
      });
      await live.start({ targetLang: "es", sourceLang: "en", side: "left", stream: microphone.stream });
      return true;
    }, voice);
    const seen = () => app.evaluate(() => window.__liveProbe.seen);
    await waitFor("the segment's result", async () => {
      const steps = await seen();
      return steps.includes("listening+translating") && !steps.at(-1).endsWith("+translating");
    }, 120_000, 250);
    await app.evaluate(() => window.__liveProbe.live.stop());
    await waitFor("the end of the session", async () => (await seen()).at(-1) === "idle", 60_000, 250);
    const result = await app.evaluate(async () => {
      const probe = window.__liveProbe;
      probe.restore();
      probe.player.close();
      const snapshot = probe.live.getSnapshot();
      return {
        urls: probe.urls,
        session: await window.kivoProbe.getFieldSessionToken(),
        seen: probe.seen,
        error: snapshot.error,
        segments: snapshot.segments.map((segment) => [segment.speakerSide, segment.targetLang]),
      };
    });
    const credential = encodeURIComponent(result.session);
    expect(result.urls).toEqual([
      `ws://127.0.0.1:7778/translate-live/output?session=${credential}`,
      `ws://127.0.0.1:7778/translate-live/input?session=${credential}`,
    ]);
    expect(result.error).toBe("");
    // the tiny models' words mean nothing: the steps and where a segment stands are what is known
    expect(result.seen.slice(0, 3)).toEqual(["connecting", "listening", "listening+translating"]);
    expect(result.seen.slice(-2)).toEqual(["processing", "idle"]);
    for (const segment of result.segments) expect(segment).toEqual(["left", "es"]);
  }, 240_000);
});
