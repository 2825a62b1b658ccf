// Calls between two headless Chromium devices through the real conductor's hub: the ringing
// bar, WebRTC straight over loopback, the call view's clock, ending from either side, and the
// no-answer timer. The figures (Accept to "connected", long tasks) are printed, not asserted.
import { describe, expect, it } from "vitest";
import { conductorAndBrowser } from "./suite.mjs";

// The namespace has loopback only: peers must be allowed to meet on it, with real addresses.
const CALL_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

function watchPage() {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__long.push(Math.round(entry.duration));
  }).observe({ type: "longtask", buffered: true });
}

describe("calls between two devices", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started), { browser: { args: CALL_FLAGS } });

  async function device(name, role = "medic") {
    const context = await browser.newContext({ permissions: ["microphone", "camera"] });
    const page = await context.newPage();
    const console = [];
    const received = [];
    page.on("console", (message) => console.push(message.text()));
    page.on("websocket", (socket) => {
      if (!new URL(socket.url()).pathname.startsWith("/ws/node-")) return;
      socket.on("framereceived", (frame) => {
        try {
          received.push(JSON.parse(String(frame.payload)));
        } catch {
          // not a hub message
        }
      });
    });
    page.on("dialog", (dialog) => void dialog.dismiss());
    await page.addInitScript(watchPage);
    await page.goto(await conductor.joinLink({ name, role }));
    await page.waitForSelector(".topbar");
    await page.waitForFunction(() => localStorage.getItem("kivo-mesh-client-id"));
    const id = await page.evaluate(() => localStorage.getItem("kivo-mesh-client-id"));
    // a member the others may call: connected in the roster
    await conductor.command("add_roster_member", { member: { id, name, role, skills: [], status: "online" } });
    return { context, page, console, received, id, name };
  }

  // The caller's board gets a line from the callee, whose bubble carries the call buttons.
  async function callFromBoard(caller, callee, kind) {
    const line = `${callee.name} here, call me`;
    await conductor.command("send_chat", { msg: { sender_name: callee.name, sender_role: "medic", message: line, target_name: "" } });
    await caller.page.click("text=Communication");
    const button = caller.page
      .locator(".chat-bubble-row", { hasText: line })
      .locator(`button[title="${kind === "video" ? "Video call" : "Voice call"}"]`);
    await button.waitFor({ timeout: 20_000 });
    await button.click();
  }

  const phase = (d) => d.page.evaluate(() => document.querySelector(".call-view")?.getAttribute("data-phase") ?? "none");

  it("A calls B by voice: the ringing bar, Accept, both connected with the clock running, ❌ ends both", async () => {
    const ana = await device("Ana");
    const ben = await device("Ben");
    await callFromBoard(ana, ben, "voice");
    const bar = ben.page.locator("#kivo-incoming-call");
    await bar.waitFor({ timeout: 10_000 });
    expect(await bar.locator("strong").textContent()).toBe("Incoming Voice Call");
    expect(await bar.locator(".incoming-call-from").textContent()).toBe("from Ana (medic)");
    expect(await phase(ana)).toBe("ringing");

    // long tasks are counted from Accept on
    await Promise.all([ana, ben].map((d) => d.page.evaluate(() => (window.__long = []))));
    const accepted = Date.now();
    await ben.page.click("#kivo-call-accept");
    await Promise.all(
      [ana, ben].map((d) => d.page.waitForSelector('.call-view[data-phase="connected"]', { timeout: 15_000 })),
    );
    const connectedMs = Date.now() - accepted;
    expect(await ben.page.locator("#kivo-incoming-call").count()).toBe(0);
    // the clock shows once the translation channel is open too: the texts each view shows
    // over the next 2.5 s, in order
    const clocks = await Promise.all(
      [ana, ben].map((d) =>
        d.page.evaluate(
          () =>
            new Promise((resolve) => {
              const seen = [];
              const timer = setInterval(() => {
                const text = document.querySelector(".call-phase")?.textContent ?? "";
                if (seen[seen.length - 1] !== text) seen.push(text);
              }, 50);
              setTimeout(() => {
                clearInterval(timer);
                resolve(seen);
              }, 2500);
            }),
        ),
      ),
    );
    for (const seen of clocks) expect(seen.join(" ")).toMatch(/00:01 00:02/);
    expect(await ana.page.locator(".call-target").textContent()).toBe("Ben");
    expect(await ben.page.locator(".call-target").textContent()).toBe("Ana");
    // the peer's audio plays through the hidden element, and the meter reads it
    await ana.page.waitForFunction(() => document.querySelector("audio.kivo-remote-audio")?.srcObject);
    await ana.page.waitForTimeout(3000);
    const long = await Promise.all([ana, ben].map((d) => d.page.evaluate(() => window.__long)));
    console.log(`[calls] Accept → connected on both in ${connectedMs} ms; long tasks during the call: Ana ${JSON.stringify(long[0])}, Ben ${JSON.stringify(long[1])}`);

    await ana.page.click("button.call-end");
    await ben.page.waitForSelector(".call-view", { state: "detached", timeout: 10_000 });
    expect(await phase(ana)).toBe("none");
    expect(await ben.page.locator("audio.kivo-remote-audio").count()).toBe(0);
    await ana.context.close();
    await ben.context.close();
  });

  // 0.3 s of silence as a 16 kHz mono WAV, in Base64: what the routed speech answers carry
  function silentWav() {
    const samples = 4800;
    const bytes = Buffer.alloc(44 + samples * 2);
    bytes.write("RIFF", 0);
    bytes.writeUInt32LE(36 + samples * 2, 4);
    bytes.write("WAVEfmt ", 8);
    bytes.writeUInt32LE(16, 16);
    bytes.writeUInt16LE(1, 20);
    bytes.writeUInt16LE(1, 22);
    bytes.writeUInt32LE(16000, 24);
    bytes.writeUInt32LE(32000, 28);
    bytes.writeUInt16LE(2, 32);
    bytes.writeUInt16LE(16, 34);
    bytes.write("data", 36);
    bytes.writeUInt32LE(samples * 2, 40);
    return bytes.toString("base64");
  }

  it("push-to-talk: the speaker's words reach the peer's subtitles over the data channel", async () => {
    const ana = await device("Ivy");
    const ben = await device("Jo");
    // the call-translation socket of the speaker, answered by the test (no speech model here)
    const socketUrls = [];
    await ana.page.routeWebSocket(/\/call-translate\/ws/, (socket) => {
      socketUrls.push(socket.url());
      socket.onMessage((message) => {
        if (typeof message !== "string") return;
        const data = JSON.parse(message);
        if (data.mode === "subtitles") socket.send(JSON.stringify({ type: "status", status: "ready", mode: "subtitles" }));
        if (data.type === "end_chunk") {
          socket.send(JSON.stringify({ type: "transcript", text: "Donde duele", source_lang: "es" }));
          socket.send(JSON.stringify({ type: "chunk_done" }));
        }
      });
    });
    // on the context, so that requests the page's service worker makes are answered too
    await ben.context.route("**/api/translate", (route) => route.fulfill({ json: { translated: "Where does it hurt" } }));
    await ben.context.route("**/tts/synthesize", (route) => route.fulfill({ json: { audio_base64: silentWav() } }));

    await callFromBoard(ana, ben, "voice");
    await ben.page.locator("#kivo-incoming-call").waitFor({ timeout: 10_000 });
    await ben.page.click("#kivo-call-accept");
    for (const d of [ana, ben]) {
      await d.page.waitForSelector('.call-view[data-phase="connected"]', { timeout: 15_000 });
      await d.page.locator("button.call-talk", { hasText: "Tap to Translate" }).waitFor({ timeout: 10_000 });
    }
    await Promise.all([ana, ben].map((d) => d.page.evaluate(() => (window.__long = []))));
    await ana.page.click("button.call-talk");
    await ana.page.locator("button.call-talk", { hasText: "🔴 Stop & Send" }).waitFor();
    await ana.page.waitForTimeout(1500);
    await ana.page.click("button.call-talk");
    await ana.page.locator(".call-own-heading", { hasText: "You · transcript sent" }).waitFor({ timeout: 10_000 });
    expect(socketUrls).toHaveLength(1);
    expect(new URL(socketUrls[0]).searchParams.get("session")).toBe(
      await ana.page.evaluate(() => sessionStorage.getItem("kivo-field-session-token")),
    );
    await ben.page.locator(".call-subtitle-text", { hasText: "Where does it hurt" }).waitFor({ timeout: 10_000 });
    expect(await ben.page.locator(".call-subtitle-spoken").textContent()).toBe("Donde duele");
    await ben.page.locator(".call-badge.translating").waitFor({ state: "detached", timeout: 10_000 });
    const long = await Promise.all([ana, ben].map((d) => d.page.evaluate(() => window.__long)));
    console.log(`[calls] long tasks from push-to-talk to the subtitle's end: Ivy ${JSON.stringify(long[0])}, Jo ${JSON.stringify(long[1])}`);
    await ana.page.click("button.call-end");
    await ben.page.waitForSelector(".call-view", { state: "detached", timeout: 10_000 });
    await ana.context.close();
    await ben.context.close();
  });

  // each test its own names: the hub may still hold the closed pages of the one before
  it("a video call connects with both previews", async () => {
    const ana = await device("Cleo");
    const ben = await device("Dev");
    await callFromBoard(ana, ben, "video");
    const bar = ben.page.locator("#kivo-incoming-call");
    await bar.waitFor({ timeout: 10_000 });
    expect(await bar.locator("strong").textContent()).toBe("Incoming Video Call");
    await ben.page.click("#kivo-call-accept");
    for (const d of [ana, ben]) {
      await d.page.waitForSelector('.call-view[data-phase="connected"]', { timeout: 15_000 });
      await d.page.waitForFunction(() => document.querySelector("video.call-remote-video")?.videoWidth > 0, null, { timeout: 10_000 });
    }
    await ben.page.click("button.call-end");
    await ana.page.waitForSelector(".call-view", { state: "detached", timeout: 10_000 });
    await ana.context.close();
    await ben.context.close();
  });

  it("Reject ends the caller's ringing", async () => {
    const ana = await device("Eve");
    const ben = await device("Finn");
    await callFromBoard(ana, ben, "voice");
    await ben.page.locator("#kivo-incoming-call").waitFor({ timeout: 10_000 });
    await ben.page.click("#kivo-call-reject");
    await ana.page.waitForSelector(".call-view", { state: "detached", timeout: 10_000 });
    await ana.context.close();
    await ben.context.close();
  });

  it("(long) no answer for 30 s: the caller gives up and the callee's bar goes with the call_end", { timeout: 90_000 }, async () => {
    const ana = await device("Gia");
    const ben = await device("Hal");
    await callFromBoard(ana, ben, "voice");
    await ben.page.locator("#kivo-incoming-call").waitFor({ timeout: 10_000 });
    const request = ben.received.find((m) => m.type === "call_request");
    await ben.page.locator("#kivo-incoming-call").waitFor({ state: "detached", timeout: 40_000 });
    expect(ana.console).toContain("[WebRTC] Call timed out — no answer after 30s");
    const ends = ben.received.filter((m) => m.type === "call_end");
    expect(ends.map((m) => m.call_id)).toEqual([request.call_id]);
    expect(await phase(ana)).toBe("none");
    await ana.context.close();
    await ben.context.close();
  });
});
