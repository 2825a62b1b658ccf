// The front end's own files and the spoken help in kivo-triage's window: a file whose key holds
// a space comes from the embedded table as the same bytes as the `resources` folder's copy,
// and the help button speaks through the desktop command rather than a request.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPath, waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

describe("the front end's files and spoken help in the desktop window", () => {
  let app;

  beforeAll(async () => {
    app = await DesktopApp.start();
    await app.listenersUp();
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
  });

  it.each([
    ["/data/sounds/message%20alert.wav", "data/sounds/message alert.wav"],
    ["/logos/kivo.png", "logos/kivo.png"],
    ["/data/assessments/gcs/de.json", "data/assessments/gcs/de.json"],
  ])("%s comes from the table as the resources folder's bytes", async (url, file) => {
    const fetched = await app.evaluate(async (path) => {
      const request = new XMLHttpRequest();
      request.open("GET", path);
      request.responseType = "arraybuffer";
      await new Promise((resolve) => {
        request.onloadend = resolve;
        request.send();
      });
      let binary = "";
      for (const byte of new Uint8Array(request.response ?? new ArrayBuffer(0))) binary += String.fromCharCode(byte);
      return { status: request.status, base64: btoa(binary) };
    }, url);
    const onDisk = readFileSync(join(dirname(buildPath("KIVO_TRIAGE")), "resources", file));
    expect(fetched.status).toBe(200);
    expect(sha256(Buffer.from(fetched.base64, "base64"))).toBe(sha256(onDisk));
  });

  it("the help button calls tts_synthesize, and with no speech model logs the error and shows ? again", async () => {
    await app.evaluate(() => {
      localStorage.setItem("kivo-mesh-name", "Base");
      localStorage.setItem("kivo-mesh-mode", "leader");
    });
    await app.reload();
    await waitFor("the overview's help button", () => app.evaluate(() => document.querySelector('.help-btn[data-help-key="help.tasks"]') !== null), 10_000);
    await waitFor("the English dictionary", () => app.evaluate(() => document.querySelector(".help-btn").title === "Listen to help for this screen"), 10_000);
    const before = app.console.length;
    await app.evaluate(() => document.querySelector(".help-btn").click());
    await waitFor("the error", () => app.console.slice(before).some((m) => m.text.startsWith("[HelpButton TTS error]")), 30_000);
    expect(app.console.slice(before).filter((m) => m.text.startsWith("[HelpButton")).map((m) => [m.type, m.text])).toEqual([
      ["error", "[HelpButton TTS error] Kokoro ONNX model not found"],
    ]);
    expect(app.requests.filter((r) => r.path.startsWith("/tts/"))).toEqual([]);
    expect(await app.evaluate(() => document.querySelector(".help-btn").textContent)).toBe("?");
  });
});
