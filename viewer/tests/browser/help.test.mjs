// The spoken help button in a phone's browser against the real conductor: the one request a
// press makes, the glyph while the answer plays, a press that stops it, and the conductor's
// speech output failing (it has no speech model here).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { buildPath, waitFor } from "../support/processes.mjs";
import { recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const INTAKE_HELP =
  "Use this form to add a person. Enter what you know, the vital signs and the injuries; the treatment plan is worked out from them.";

// A WAV of `seconds` of silence, 16-bit mono at 24 kHz, as the speech output answers it.
function silentWav(seconds) {
  const samples = Math.round(24000 * seconds);
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0, "latin1");
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8, "latin1");
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(24000, 24);
  wav.writeUInt32LE(48000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "latin1");
  wav.writeUInt32LE(samples * 2, 40);
  return "data:audio/wav;base64," + wav.toString("base64");
}

describe("the spoken help button in a browser", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  // A device admitted through a real join link, on the main application's `tab`.
  async function device(tabLabel, { dictionary } = {}) {
    const context = await browser.newContext({ serviceWorkers: "block" });
    const page = await context.newPage();
    const logged = [];
    page.on("console", (message) => logged.push(message.text()));
    if (dictionary) {
      // the conductor's own file, changed on its way to the page
      const english = JSON.parse(readFileSync(join(buildPath("KIVO_RESOURCES_DIR"), "locales", "en.json"), "utf8"));
      await page.route("**/locales/en.json*", (route) => route.fulfill({ json: dictionary(english) }));
    }
    const requests = recordRequests(page);
    await page.goto(await conductor.joinLink({ name: "Ana", role: "medic" }));
    await page.waitForSelector(".topbar");
    await page.click(`.tab-btn:has-text("${tabLabel}")`);
    const button = page.locator(".tab-pane:not([hidden]) .help-btn");
    await button.waitFor();
    await waitFor("the English dictionary", async () => (await button.getAttribute("title")) === "Listen to help for this screen", 10_000);
    const speech = () => requests.filter((r) => r.path === "/tts/synthesize");
    return { context, page, button, logged, speech };
  }

  it("speaks the intake's help: ■ while it plays, a second press stops, a third speaks again", async () => {
    const { context, page, button, logged, speech } = await device("Add Person");
    await page.route("**/tts/synthesize", (route) => route.fulfill({ json: { audio_base64: silentWav(1.5), sample_rate: 24000 } }));
    expect(await button.textContent()).toBe("?");

    await button.click();
    await waitFor("■", async () => (await button.textContent()) === "■", 5_000);
    expect(speech().map((r) => [r.method, JSON.parse(r.body), r.headers.authorization?.startsWith("Bearer ")])).toEqual([
      ["POST", { text: INTAKE_HELP, voice: "auto", speed: 0.9, lang: "en" }, true],
    ]);
    expect(await button.evaluate((b) => getComputedStyle(b).animationName)).toBe("help-pulse");

    await button.click();
    expect(await button.textContent()).toBe("?");
    await button.click();
    await waitFor("■ again", async () => (await button.textContent()) === "■", 5_000);
    expect(speech()).toHaveLength(2);
    // the 1.5 s sound plays to its end
    await waitFor("? at the end of the sound", async () => (await button.textContent()) === "?", 10_000);
    expect(logged.filter((text) => text.startsWith("[HelpButton"))).toEqual([]);
    await context.close();
  });

  it("with the conductor's speech output stopped, logs the error and shows ? again", async () => {
    const { context, button, logged, speech } = await device("Add Person");
    await button.click();
    await waitFor("the error", () => logged.some((text) => text.startsWith("[HelpButton TTS error] ")), 30_000);
    // the conductor has no speech model in this suite
    expect(logged.filter((text) => text.startsWith("[HelpButton"))).toEqual(["[HelpButton TTS error] Kokoro ONNX model not found"]);
    expect(speech().map((r) => r.status)).toEqual([404]);
    expect(await button.textContent()).toBe("?");
    await context.close();
  });

  it("a key without a text sends nothing", async () => {
    const { context, page, button, logged, speech } = await device("Fieldkit Care Map", {
      dictionary: (english) => Object.fromEntries(Object.entries(english).filter(([key]) => key !== "help.ward")),
    });
    expect(await button.getAttribute("data-help-key")).toBe("help.ward");
    await button.click();
    await page.waitForTimeout(500);
    expect([speech(), await button.textContent(), logged.filter((text) => text.startsWith("[HelpButton"))]).toEqual([[], "?", []]);
    await context.close();
  });
});
