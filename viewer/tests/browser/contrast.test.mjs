// Text contrast on the main screens, on a laptop-sized and a phone-sized page against the real
// conductor: every visible text and every form control with what was typed into it, measured
// from the computed styles (the text's colour over the first opaque background behind it).
// The lowest figure of each screen is printed; typed text and every other text must reach
// 4.5:1. Disabled controls are left out, as contrast rules leave them out.
import { describe, expect, it } from "vitest";
import { conductorAndBrowser } from "./suite.mjs";

const FLOOR = 4.5;

// Runs in the page: the lowest contrasts of the visible texts, lowest first.
function measure() {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const background = (element) => {
    const layers = [];
    for (let at = element; at; at = at.parentElement) {
      const colour = parse(getComputedStyle(at).backgroundColor);
      if (colour && colour.a > 0) {
        layers.push(colour);
        if (colour.a >= 1) break;
      }
    }
    let result = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) result = over(layer, result);
    return result;
  };
  const hiddenOrFaded = (element) => {
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.visibility === "hidden" || style.display === "none" || Number(style.opacity) < 0.99) return true;
      if (at.getAttribute("aria-hidden") === "true") return true;
    }
    return false;
  };
  const describe = (element) => {
    const id = element.id ? "#" + element.id : "";
    const cls = typeof element.className === "string" && element.className ? "." + element.className.trim().split(/\s+/).join(".") : "";
    return element.tagName.toLowerCase() + id + cls;
  };
  const found = [];
  for (const element of document.querySelectorAll("body *")) {
    const control = element.matches("input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden]):not([type=color]), select, textarea");
    const ownText = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== "");
    if (!control && !ownText) continue;
    if (element.closest("svg, canvas, iframe, [disabled], :disabled, [aria-disabled=true]")) continue;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || hiddenOrFaded(element)) continue;
    const text = control ? String(element.value ?? "") : element.textContent.trim();
    if (control && text === "") continue;
    const colour = parse(getComputedStyle(element).color);
    if (!colour) continue;
    const back = background(element);
    const front = over(colour, back);
    const [light, dark] = [luminance(front), luminance(back)].sort((a, b) => b - a);
    found.push({ ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100, element: describe(element), text: text.slice(0, 40) });
  }
  return found.sort((a, b) => a.ratio - b.ratio).slice(0, 8);
}

describe("text contrast on the main screens", () => {
  let conductor;
  let browser;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  async function device(viewport) {
    const context = await browser.newContext({ serviceWorkers: "block", viewport });
    const page = await context.newPage();
    await page.goto(await conductor.joinLink({ name: "Ana", role: "medic" }));
    await page.waitForSelector(".topbar");
    await page.waitForFunction(() => !document.querySelector(".translating-overlay"));
    return { context, page };
  }

  async function open(page, tab, phone) {
    if (phone) {
      await page.click("button.hamburger-btn");
      await page.click(`.mobile-drawer-item:has-text("${tab}")`);
    } else if (tab === "Settings") {
      await page.click("button.settings-btn");
    } else {
      await page.click(`.tab-btn:has-text("${tab}")`);
    }
  }

  const screens = [
    { tab: "Fieldkit Overview", ready: ".dashboard" },
    {
      tab: "Add Person",
      ready: "form.care-intake",
      // typed text: the names, vitals and notes a medic enters
      fill: async (page) => {
        const form = page.locator("form.care-intake");
        for (const input of await form.locator("input[type=text], input:not([type]), input[type=number], textarea").all()) {
          if (await input.isEditable()) await input.fill((await input.getAttribute("type")) === "number" ? "12" : "Ana Test");
        }
      },
    },
    { tab: "Fieldkit Care Map", ready: ".tab-pane[data-tab=ward]" },
    { tab: "Food & Supplies", ready: ".tab-pane[data-tab=inventory]" },
    { tab: "Settings", ready: ".settings-page" },
  ];

  for (const viewport of [
    { name: "laptop", width: 1366, height: 768 },
    { name: "phone", width: 390, height: 844 },
  ]) {
    it(`every text reaches ${FLOOR}:1 on the ${viewport.name}`, async () => {
      const phone = viewport.name === "phone";
      const { context, page } = await device({ width: viewport.width, height: viewport.height });
      const lows = [];
      for (const screen of screens) {
        await open(page, screen.tab, phone);
        await page.waitForSelector(screen.ready);
        if (screen.fill) await screen.fill(page);
        const found = await page.evaluate(measure);
        console.log(`[contrast] ${viewport.name} ${screen.tab}: lowest ${found[0]?.ratio ?? "-"} ${JSON.stringify(found.slice(0, 3))}`);
        lows.push(...found.filter((f) => f.ratio < FLOOR).map((f) => ({ screen: screen.tab, ...f })));
      }
      expect(lows).toEqual([]);
      await context.close();
    });
  }
});
