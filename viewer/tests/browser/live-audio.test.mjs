// Speak mode's voice-activity detection and segment sends in headless Chromium, on microphone
// input from WAV files made with espeak-ng and sox: the page's real MediaRecorder and Web
// Audio, and a loopback stand-in for the conductor's two live sockets that records what
// arrives and answers each segment as the conductor does. The real services' side of the same
// sockets is not what these cases watch: they hold to where the page cuts and in what order
// its frames leave.
import { createServer } from "node:http";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { freshFolders, run, sleep } from "../support/processes.mjs";
import { CHROMIUM, CHROMIUM_FLAGS } from "./harness.mjs";
import { bridgeProbe } from "./probe.mjs";

async function sox(args) {
  const made = await run("/usr/bin/sox", args);
  if (made.code !== 0) throw new Error(`sox ${args.join(" ")}: ${made.err}`);
}

// The microphone inputs, 48 kHz mono: speech, silences of 800 ms and more, a cough.
async function writeInputs(folder) {
  const at = (name) => join(folder, name);
  const spoken = await run("/usr/bin/espeak-ng", ["-w", at("speech-raw.wav"), "Apply firm pressure to the wound now"]);
  if (spoken.code !== 0) throw new Error(`espeak-ng: ${spoken.err}`);
  await sox([at("speech-raw.wav"), "-r", "48000", "-c", "1", at("speech.wav")]);
  await sox(["-n", "-r", "48000", "-c", "1", at("silence.wav"), "trim", "0", "1.5"]);
  await sox(["-n", "-r", "48000", "-c", "1", at("cough.wav"), "synth", "0.2", "whitenoise", "vol", "0.5"]);
  // one run-on sentence without a pause for breath, longer than the case listens
  const talking = await run("/usr/bin/espeak-ng", [
    "-w",
    at("talk-raw.wav"),
    "apply firm pressure to the wound and keep pressing while you pack the wound with gauze and keep the leg raised and keep the patient warm and talk to the patient and watch the breathing and keep pressing",
  ]);
  if (talking.code !== 0) throw new Error(`espeak-ng: ${talking.err}`);
  await sox([at("talk-raw.wav"), "-r", "48000", "-c", "1", at("talk.wav")]);
  const inputs = {
    "two utterances": [at("silence.wav"), at("speech.wav"), at("silence.wav"), at("speech.wav"), at("silence.wav"), at("silence.wav")],
    "a cough, then an utterance": [at("silence.wav"), at("cough.wav"), at("silence.wav"), at("speech.wav"), at("silence.wav"), at("silence.wav")],
    "speech that never pauses": [at("talk.wav"), at("silence.wav")],
  };
  for (const [name, parts] of Object.entries(inputs)) await sox([...parts, at(name.replace(/\W+/g, "-") + ".wav")]);
  return (name) => at(name.replace(/\W+/g, "-") + ".wav");
}

// Records the input socket's frames ("config", "<binary>", "segment", "end") and answers each
// segment on the output socket with its transcript and, 300 ms later, its end.
function standIn() {
  const frames = [];
  let output = null;
  let segments = 0;
  const server = createServer((_request, response) => {
    response.setHeader("Content-Type", "text/html");
    response.end("<!doctype html><title>live</title>");
  });
  const sockets = new WebSocketServer({ server });
  sockets.on("connection", (socket, request) => {
    const path = new URL(request.url, "http://x").pathname;
    if (path === "/translate-live/output") output = socket;
    socket.on("message", (data, binary) => {
      if (path !== "/translate-live/input") return;
      if (binary) return frames.push("<binary>");
      const frame = JSON.parse(String(data));
      frames.push(frame.type ?? "config");
      if (frame.type === "segment") {
        const id = "s" + ++segments;
        output?.send(JSON.stringify({ type: "transcript", segment_id: id, text: "words", source_lang: "en" }));
        setTimeout(() => output?.send(JSON.stringify({ type: "segment_done", segment_id: id })), 300);
      }
      if (frame.type === "end") output?.send(JSON.stringify({ type: "done" }));
    });
  });
  return {
    frames,
    listen: () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port))),
    close: () => new Promise((resolve) => {
      sockets.close();
      server.close(() => resolve());
    }),
  };
}

describe("Speak mode on a real microphone pipeline", () => {
  let folders;
  let input;
  let probe;

  beforeAll(async () => {
    folders = freshFolders("kivo-live-audio", ["audio"]);
    input = await writeInputs(folders.audio);
    probe = await bridgeProbe();
  }, 60_000);

  afterAll(() => folders?.remove());

  // Plays `name` into a fresh browser's microphone for `ms`, then stops the session.
  async function session(name, ms) {
    const server = standIn();
    const port = await server.listen();
    const sandbox = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [...CHROMIUM_FLAGS, ...sandbox, `--use-file-for-fake-audio-capture=${input(name)}%noloop`],
    });
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${port}/`);
      await page.evaluate(probe);
      const result = await page.evaluate(async (ms) => {
        sessionStorage.setItem("kivo-field-session-token", "live-test");
        const live = new window.kivoProbe.translator.LiveSession();
        let cuts = 0;
        let cutting = false;
        live.subscribe(() => {
          const now = live.getSnapshot().translating;
          if (now && !cutting) cuts++;
          cutting = now;
        });
        await live.start({ targetLang: "es", sourceLang: "en", side: "left" });
        const started = live.getSnapshot().state;
        await new Promise((resolve) => setTimeout(resolve, ms));
        const before = cuts;
        live.stop();
        for (let i = 0; i < 50 && live.getSnapshot().state !== "idle"; i++) await new Promise((resolve) => setTimeout(resolve, 100));
        return { started, cutsBeforeStop: before, ended: live.getSnapshot().state, error: live.getSnapshot().error };
      }, ms);
      await sleep(200);
      return { ...result, frames: server.frames };
    } finally {
      await browser.close();
      await server.close();
    }
  }

  it.each([
    ["two utterances", 2, 9000, ["config", "<binary>", "segment", "<binary>", "segment", "<binary>", "segment", "end"]],
    ["a cough, then an utterance", 1, 7500, ["config", "<binary>", "segment", "<binary>", "segment", "end"]],
    ["speech that never pauses", 0, 5000, ["config", "<binary>", "segment", "end"]],
  ])("%s: %i cuts before the stop", async (name, cuts, ms, frames) => {
    const result = await session(name, ms);
    expect(result).toEqual({ started: "listening", cutsBeforeStop: cuts, ended: "idle", error: "", frames });
  }, 60_000);
});
