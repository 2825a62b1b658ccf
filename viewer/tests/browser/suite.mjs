// The set-up most browser suites share: one conductor on the fixed ports and one headless
// Chromium trusting it, for the describe block this is called in. `started` receives both
// before any later beforeAll of the block runs; afterwards the browser closes and the
// conductor must stop with exit code 0.
import { afterAll, beforeAll, expect } from "vitest";
import { Conductor, launchBrowser } from "./harness.mjs";

export function conductorAndBrowser(started, { browser: browserOptions } = {}) {
  let conductor;
  let browser;
  beforeAll(async () => {
    conductor = await Conductor.start();
    browser = await launchBrowser(conductor, browserOptions);
    started({ conductor, browser });
  });
  afterAll(async () => {
    await browser?.close();
    expect(await conductor?.stop()).toBe(0);
  });
}
