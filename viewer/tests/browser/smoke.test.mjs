// The page served by the real conductor over HTTPS on loopback, trusted through the NSS
// database rather than by skipping the certificate check.
import { describe, expect, it } from "vitest";
import { HTTPS_ORIGIN, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

describe("the front end from the conductor", () => {
  let conductor;
  let browser;
  conductorAndBrowser((started) => ({ conductor, browser } = started));

  it("loads over https://127.0.0.1 with its title", async () => {
    const page = await browser.newPage();
    const requests = recordRequests(page);
    const response = await page.goto(`${HTTPS_ORIGIN}/`);
    expect(response?.status()).toBe(200);
    expect(await page.title()).toBe("KIVO Fieldkit");
    const first = requests[0];
    expect([first?.method, first?.url, first?.status]).toEqual(["GET", `${HTTPS_ORIGIN}/`, 200]);
    await page.close();
  });

  it("is trusted again after the conductor restarts on the same folders", async () => {
    await conductor.restart();
    const page = await browser.newPage();
    expect((await page.goto(`${HTTPS_ORIGIN}/`))?.status()).toBe(200);
    await page.close();
  });

  it("gets join links that name loopback, never another address", async () => {
    expect(await conductor.joinLink({ name: "Ana", role: "medic" })).toMatch(
      /^https:\/\/127\.0\.0\.1:7780\?name=Ana&role=medic&join=[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$/,
    );
  });
});
