// The model client and voice notes in a phone's browser against the real conductor, the real
// language-model service on the tiny scripted model and the real speech-to-text service on
// its tiny model. The tiny models' words mean nothing, so the tests hold to frames, their
// order, ids and requests.
import { copyFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPath, run, sleep, waitFor } from "../support/processes.mjs";
import { Conductor, HTTPS_ORIGIN, launchBrowser, recordRequests } from "./harness.mjs";
import { bridgeProbe } from "./probe.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const TIMED_OUT = "Local MedGemma did not finish in time. Please retry the request.";
const CLOSED_EARLY = "The local MedGemma stream closed before completing.";

// After the turn prompt the model says " hello world" over and over until its token limit.
const ENDLESS = ["\n", "▁hello", "▁hello", "▁world", "▁world", "▁hello"];

async function prepareModels(folders) {
  const written = await run(buildPath("KIVO_TINY_MODEL_WRITER"), [join(folders.models, "tiny-medgemma-test.gguf"), ...ENDLESS]);
  if (written.code !== 0) throw new Error(`the tiny model was not written: ${written.err}`);
  copyFileSync(buildPath("KIVO_WHISPER_TINY_MODEL"), join(folders.models, "ggml-tiny.bin"));
  writeFileSync(join(folders.data, ".onboarding_complete"), JSON.stringify({ language: "en", version: 1 }));
  const spoken = await run("/usr/bin/espeak-ng", ["-w", join(folders.root, "voice.wav"), "Bleeding from the left leg."]);
  if (spoken.code !== 0) throw new Error(`espeak-ng: ${spoken.err}`);
}

describe("the language-model client in a browser", () => {
  let conductor;
  let browser;
  let probe;

  beforeAll(async () => {
    probe = await bridgeProbe();
    conductor = await Conductor.start({
      env: { KIVO_PROBE_SERVICE_DIR: buildPath("KIVO_SERVICE_DIR"), KIVO_PROBE_WARMUP: "whisper,llm" },
      prepare: prepareModels,
    });
    await waitFor(
      "the warm-up of the speech and language services",
      async () => {
        const status = await conductor.command("startup_status");
        if (status.phase === "degraded" || status.phase === "failed") throw new Error(`start-up: ${JSON.stringify(status)}`);
        return status.ready;
      },
      240_000,
      500,
    );
    const wav = join(conductor.folders.root, "voice.wav");
    browser = await launchBrowser(conductor, { args: [`--use-file-for-fake-audio-capture=${wav}`] });
  }, 300_000);

  afterAll(async () => {
    await browser?.close();
    expect(await conductor?.stop()).toBe(0);
  });

  async function joinedDevice() {
    const context = await browser.newContext();
    const page = await context.newPage();
    const requests = recordRequests(page);
    const sockets = [];
    page.on("websocket", (socket) => sockets.push(new URL(socket.url())));
    const link = new URL(await conductor.joinLink({ name: "Ana", role: "medic" }));
    await page.goto(`${HTTPS_ORIGIN}/lookup${link.search}`);
    await page.evaluate(probe);
    // admitted before the socket opens, so the socket's credential is the session's
    const session = await page.evaluate(() => window.kivoProbe.getFieldSessionToken());
    return { context, page, requests, sockets, session };
  }

  // Runs one call in the page: its tokens with their seq and how it ended.
  const stream = (page, call) =>
    page.evaluate(async (call) => {
      const tokens = [];
      try {
        await window.kivoProbe.llm.streamInference(call, (token, seq) => tokens.push({ token, seq }));
        return { tokens, outcome: "resolved" };
      } catch (error) {
        return { tokens, outcome: error.message };
      }
    }, call);

  // The service runs one generation at a time: after a stopped one, wait until it takes a
  // request again.
  async function idle(page) {
    await waitFor(
      "the language-model service to be free",
      async () => (await stream(page, { prompt: "ping", system: "", maxTokens: 1, temperature: 0, timeoutMs: 20_000 })).outcome === "resolved",
      60_000,
      250,
    );
  }

  it("tokens arrive in order with their seq over /inference/ws with the session, then the call resolves", async () => {
    const { context, page, sockets, session } = await joinedDevice();
    const id = await page.evaluate(() => window.kivoProbe.llm.newRequestId("triage"));
    expect(id).toMatch(/^triage-\d{13}-[0-9a-f]+$/);
    const { tokens, outcome } = await stream(page, { prompt: "Q", system: "S", maxTokens: 6, temperature: 0.2, requestId: id });
    expect(outcome).toBe("resolved");
    expect(tokens.map((t) => t.seq)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(tokens.every((t) => typeof t.token === "string" && t.token !== "")).toBe(true);
    expect(sockets.map((url) => url.href)).toEqual([
      `wss://127.0.0.1:7780/inference/ws?session=${encodeURIComponent(session)}`,
    ]);
    await context.close();
  });

  it("the assistant panel sends its Quick request over /inference/ws and shows the answer with its Speak button", async () => {
    const { context, page, session } = await joinedDevice();
    const sent = [];
    page.on("websocket", (socket) => {
      if (socket.url().includes("/inference/ws")) socket.on("framesent", (frame) => sent.push(String(frame.payload)));
    });
    await page.goto(`${HTTPS_ORIGIN}/`);
    const button = page.locator(".assistant-btn");
    await waitFor("the assistant button", () => button.isEnabled(), 60_000, 250);
    await button.click();
    await page.locator(".triage-footer textarea").fill("How do I stop bleeding?");
    await page.locator(".triage-send").click();
    await page.locator(".triage-assistant .triage-speak").waitFor({ timeout: 120_000 });
    const request = JSON.parse(sent[0]);
    expect(request).toMatchObject({ prompt: "How do I stop bleeding?", maxTokens: 800, temperature: 0.2, persona: "", modelId: "medgemma", imageB64: null, stream: true });
    expect(request.requestId).toMatch(/^triage-\d+-[0-9a-f]+$/);
    expect(request.system.startsWith("[DIRECT TASK]")).toBe(true);
    expect("timeoutMs" in request).toBe(false);
    expect(sent).toHaveLength(1);
    const rows = await page.locator(".triage-message .triage-role").allTextContents();
    expect(rows).toEqual(["YOU", "TRIAGE AI"]);
    // the model's words are random: only where they stand is known
    expect(await page.locator(".triage-assistant .triage-md-content, .triage-assistant .triage-card").count()).toBe(1);
    expect(session).not.toBe("");
    await context.close();
  });

  it("two calls in turn each get their own complete stream", async () => {
    const { context, page } = await joinedDevice();
    const first = await stream(page, { prompt: "A", system: "", maxTokens: 3, temperature: 0, requestId: "teddy-1-a" });
    const second = await stream(page, { prompt: "B", system: "", maxTokens: 4, temperature: 0, requestId: "teddy-2-b" });
    expect([first.outcome, first.tokens.map((t) => t.seq)]).toEqual(["resolved", [1, 2, 3]]);
    expect([second.outcome, second.tokens.map((t) => t.seq)]).toEqual(["resolved", [1, 2, 3, 4]]);
    await context.close();
  });

  it("a socket closed before done rejects with the close text", async () => {
    const { context, page } = await joinedDevice();
    await page.routeWebSocket(/\/inference\/ws/, (socket) => {
      const service = socket.connectToServer();
      service.onMessage((frame) => {
        socket.send(frame);
        if (JSON.parse(String(frame)).token !== undefined) socket.close();
      });
    });
    const { tokens, outcome } = await stream(page, { prompt: "Q", system: "", maxTokens: 400, temperature: 0 });
    expect([outcome, tokens.map((t) => t.seq)]).toEqual([CLOSED_EARLY, [1]]);
    await context.close();
    const fresh = await joinedDevice();
    await idle(fresh.page);
    await fresh.context.close();
  });

  it("on time-out the socket closes, POST /inference/stop carries the session, the rejection is the time-out text", async () => {
    const { context, page, requests, session } = await joinedDevice();
    const { outcome } = await stream(page, { prompt: "long ".repeat(400), system: "S", maxTokens: 2048, temperature: 0, timeoutMs: 1 });
    expect(outcome).toBe(TIMED_OUT);
    await waitFor("the stop request's answer", () => requests.some((r) => r.path === "/inference/stop" && r.status !== undefined));
    const stops = requests.filter((r) => r.path === "/inference/stop");
    expect(stops.map((r) => [r.method, r.headers.authorization, r.status])).toEqual([["POST", `Bearer ${session}`, 200]]);
    await sleep(100);
    expect(requests.filter((r) => r.path === "/inference/stop")).toHaveLength(1);
    await idle(page);
    await context.close();
  });

  it("a voice note from the microphone is converted to WAV and transcribed by the speech-to-text service", async () => {
    const { context, page, requests } = await joinedDevice();
    await context.grantPermissions(["microphone"], { origin: HTTPS_ORIGIN });
    let upload;
    await page.route("**/stt/listen", async (route) => {
      upload = route.request().postDataBuffer()?.toString("latin1") ?? "";
      await route.continue();
    });
    const note = await page.evaluate(async () => {
      const capture = await window.kivoProbe.llm.captureVoiceNote("de");
      if (!capture) return "no microphone";
      await new Promise((resolve) => setTimeout(resolve, 1500));
      return { type: capture.mimeType, result: await capture.stop() };
    });
    expect(note.type).toBe("audio/webm;codecs=opus");
    expect(typeof note.result?.text).toBe("string");
    const listens = requests.filter((r) => r.path === "/stt/listen");
    expect(listens.map((r) => [r.method, r.status])).toEqual([["POST", 200]]);
    const body = upload;
    expect(body).toContain('name="audio"; filename="recording.wav"');
    expect(body).toContain("Content-Type: audio/wav");
    expect(body).toMatch(/name="language"\r\n\r\nde\r\n/);
    await context.close();
  });

  it("a stereo recording decodes to a two-channel WAV at 48000 Hz with 4 bytes per frame", async () => {
    const { context, page } = await joinedDevice();
    const header = await page.evaluate(async () => {
      // one second of stereo Opus made by the page's own recorder from an oscillator pair
      const audio = new AudioContext();
      const merger = audio.createChannelMerger(2);
      for (const [channel, pitch] of [[0, 440], [1, 660]]) {
        const tone = audio.createOscillator();
        tone.frequency.value = pitch;
        tone.connect(merger, 0, channel);
        tone.start();
      }
      const sink = audio.createMediaStreamDestination();
      sink.channelCount = 2;
      merger.connect(sink);
      const recorder = new MediaRecorder(sink.stream, { mimeType: "audio/webm;codecs=opus" });
      const parts = [];
      recorder.ondataavailable = (e) => parts.push(e.data);
      const done = new Promise((resolve) => (recorder.onstop = resolve));
      recorder.start();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      recorder.stop();
      await done;
      const clip = new Blob(parts, { type: "audio/webm" });
      const wav = await window.kivoProbe.llm.convertWebmToWav(clip);
      const decoded = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(await clip.arrayBuffer());
      const v = new DataView(await wav.arrayBuffer());
      const text = (at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
      return {
        riff: text(0),
        wave: text(8),
        channels: v.getUint16(22, true),
        rate: v.getUint32(24, true),
        align: v.getUint16(32, true),
        dataIsFourPerFrame: decoded.length > 0 && v.getUint32(40, true) === 4 * decoded.length,
        sizes: v.getUint32(4, true) === v.byteLength - 8 && v.getUint32(40, true) === v.byteLength - 44,
        type: wav.type,
      };
    });
    expect(header).toEqual({ riff: "RIFF", wave: "WAVE", channels: 2, rate: 48000, align: 4, dataIsFourPerFrame: true, sizes: true, type: "audio/wav" });
    await context.close();
  });
});

describe("the language-model client in a browser, before setup", () => {
  let conductor;
  let browser;
  let probe;

  beforeAll(async () => {
    probe = await bridgeProbe();
  });

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  it("the conductor's error frame is the rejection, and no stop is sent", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const requests = recordRequests(page);
    const link = new URL(await conductor.joinLink({ name: "Ben", role: "responder" }));
    await page.goto(`${HTTPS_ORIGIN}/lookup${link.search}`);
    await page.evaluate(probe);
    const outcome = await page.evaluate(() =>
      window.kivoProbe.llm
        .streamInference({ prompt: "Q", system: "S", maxTokens: 4, temperature: 0 }, () => {})
        .then(() => "resolved", (error) => error.message),
    );
    expect(outcome).toBe("Models are not ready; complete setup on the KIVO host first.");
    expect(requests.filter((r) => r.path === "/inference/stop")).toEqual([]);
    await context.close();
  });
});
