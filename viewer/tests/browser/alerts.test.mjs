// Alerts, emergencies and announcements between devices of one mesh on the real conductor.
// Translation and speech have no models here, so their routes are answered by the test with
// fixed delays; the broadcasts themselves go through the conductor's hub. The figures are
// printed, not asserted.
import { describe, expect, it } from "vitest";
import { conductorAndBrowser } from "./suite.mjs";

describe("broadcasts between devices", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  async function device(name, role = "medic") {
    const context = await browser.newContext();
    const page = await context.newPage();
    const sockets = [];
    page.on("websocket", (socket) => {
      const entry = { sent: [] };
      socket.on("framesent", (frame) => entry.sent.push(String(frame.payload)));
      sockets.push(entry);
    });
    const requests = [];
    page.on("request", (request) => requests.push({ request, path: new URL(request.url()).pathname, at: Date.now() }));
    await page.goto(await conductor.joinLink({ name, role }));
    await page.waitForSelector(".topbar");
    // the tasks board sits in the overview's needs panel, closed at first
    await page.click('.dashboard-panel[data-panel="tasks"] > .dashboard-panel-head');
    for (let i = 0; i < 100 && !sockets.some((s) => s.sent.some((f) => f.includes('"set_name"'))); i++) await page.waitForTimeout(100);
    return { context, page, requests };
  }

  it("the bell on a critical task raises a red toast on every device, gone after about 6.5 s", async () => {
    const ana = await device("Ana");
    const ben = await device("Ben");
    await conductor.command("create_task", {
      task: { title: "Water run", description: "", priority: "critical", category: "", due_hint: "", created_by: "Cleo" },
    });
    const card = ana.page.locator(".task-card", { hasText: "Water run" });
    await card.waitFor({ timeout: 10_000 });
    await card.locator("button.task-bell").click();
    const shownAt = Date.now();
    for (const d of [ana, ben]) {
      const toast = d.page.locator(".alert-toast");
      await toast.waitFor({ timeout: 5_000 });
      expect(await toast.locator("strong").textContent()).toBe("ALERT from Ana");
      expect(await toast.locator(".alert-toast-detail").textContent()).toBe("Task: Water run");
      expect(await toast.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(231, 76, 60)");
    }
    await Promise.all([ana, ben].map((d) => d.page.locator(".alert-toast").waitFor({ state: "detached", timeout: 10_000 })));
    console.log(`[alerts] toast shown for about ${Date.now() - shownAt} ms`);
    await ana.context.close();
    await ben.context.close();
  });

  it("a responder may not announce: the form says so and keeps its text", async () => {
    // clinicians may announce; a plain responder may raise emergencies and alerts only
    const ana = await device("Dana", "responder");
    await ana.page.click("text=📢 Announce");
    await ana.page.evaluate(() => localStorage.setItem("kivo-lang-array", '["en"]'));
    await ana.page.fill('textarea[aria-label="announcement"]', "Water at the gate");
    await ana.page.click("text=Broadcast Announcement");
    const error = ana.page.locator(".broadcast-error");
    await error.waitFor({ timeout: 10_000 });
    expect(await error.textContent()).toMatch(/^Announcement was not broadcast: HTTP 403/);
    expect(await ana.page.inputValue('textarea[aria-label="announcement"]')).toBe("Water at the gate");
    await ana.context.close();
  });

  it("an emergency in four languages: translations in parallel, one recording, every device's card", async () => {
    const ana = await device("Erin");
    const ben = await device("Finn");
    const delays = { fr: 300, es: 500, de: 700 };
    const texts = { fr: "Alerte d'urgence.", es: "Alerta de emergencia.", de: "Notfallalarm." };
    await ana.page.route("**/api/translate", async (route) => {
      const { target } = JSON.parse(route.request().postData());
      await new Promise((resolve) => setTimeout(resolve, delays[target]));
      await route.fulfill({ json: { translated: texts[target] } });
    });
    await ana.page.route("**/tts/synthesize-multi", async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 400));
      await route.fulfill({ json: { audio_base64: "data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=" } });
    });
    const answered = new Map();
    ana.page.on("response", (response) => answered.set(response.request(), Date.now()));

    await ana.page.evaluate(() => localStorage.setItem("kivo-lang-array", '["en","fr","es","de"]'));
    await ana.page.click("text=🚨 Emergency");
    await ana.page.click('[data-group="all_hands"]');
    await ana.page.selectOption('select[aria-label="action"]', "Standby outside");
    await ana.page.click("text=Broadcast Emergency");
    await ana.page.locator(".emergency-form").waitFor({ state: "detached", timeout: 15_000 });

    const of = (path) => ana.requests.filter((r) => r.path === path);
    const translations = of("/api/translate");
    const [synthesis] = of("/tts/synthesize-multi");
    const [sent] = of("/api/mesh/emergency");
    expect(translations).toHaveLength(3);
    const took = (r) => answered.get(r.request) - r.at;
    const slowest = Math.max(...translations.map(took));
    const budget = slowest + took(synthesis) + 100;
    const left = sent.at - translations[0].at;
    console.log(
      `[alerts] emergency left ${left} ms after the first translation request; slowest translation ${slowest} ms, synthesis ${took(synthesis)} ms, budget ${budget} ms`,
    );
    expect(JSON.parse(sent.request.postData())).toMatchObject({
      categories: ["all_hands"],
      categories_text: "ALL HANDS",
      sender_name: "Erin",
      message: "Emergency alert. All available responders standby outside the triage center.",
      translations: texts,
      audio_base64: "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=",
    });

    for (const d of [ana, ben]) {
      await d.page.locator(".broadcast-heading", { hasText: "SYSTEM EMERGENCY" }).waitFor({ timeout: 10_000 });
      expect(await d.page.locator(".broadcast-text").textContent()).toBe(
        "Emergency alert. All available responders standby outside the triage center.",
      );
      // in the order the hub's event carries them, its keys sorted
      expect(await d.page.locator(".broadcast-translation").allTextContents()).toEqual([
        "GermanNotfallalarm.",
        "SpanishAlerta de emergencia.",
        "FrenchAlerte d'urgence.",
      ]);
    }
    await ana.context.close();
    await ben.context.close();
  });
});
