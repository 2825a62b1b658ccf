// The main screens on a laptop-sized and a phone-sized page against the real conductor: nothing
// painted over what a person must read (the footer, the floating help button, a dialog's
// buttons), and text contrast: every visible text and every form control with what was typed into it, measured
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

// Runs in the page: the boxes of the elements `selector` finds, as plain rectangles.
function boxes(selector) {
  return [...document.querySelectorAll(selector)].map((e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
}
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe("the main screens", () => {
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

  it("the footer comes after a long page instead of over it", async () => {
    const { context, page } = await device({ width: 1366, height: 768 });
    await page.click("button.settings-btn");
    await page.waitForSelector(".settings-page");
    for (const summary of await page.locator(".settings-page details > summary").all()) await summary.click();
    await page.waitForSelector(".settings-page details[open] .ref-row, .settings-page details[open] li");
    const [settings] = await page.evaluate(boxes, ".settings-page");
    const [footer] = await page.evaluate(boxes, ".app-footer");
    expect(footer.top).toBeGreaterThanOrEqual(settings.bottom - 1);
    await context.close();
  });

  it("on a phone the floating help button covers no name on the care map", async () => {
    for (let i = 0; i < 3; i++) {
      await conductor.command("create_patient", { record: { id: "PAT-20260101-00000" + i, name: "Layout Person " + i, status: "admitted" } });
    }
    const { context, page } = await device({ width: 390, height: 844 });
    await page.click("button.hamburger-btn");
    await page.click('.mobile-drawer-item:has-text("Fieldkit Care Map")');
    await page.waitForSelector(".care-member-name");
    const [help] = await page.evaluate(boxes, ".tab-pane[data-tab=ward] > .help-btn");
    const names = await page.evaluate(boxes, ".care-member-name, .care-member-meta");
    expect(names.length).toBeGreaterThanOrEqual(3);
    expect(names.filter((name) => overlaps(name, help))).toEqual([]);
    await context.close();
  });

  it("the family lookup QR dialog keeps its code and buttons inside its box", async () => {
    const { context, page } = await device({ width: 1366, height: 768 });
    await page.click('.tab-btn:has-text("Fieldkit Overview")');
    await page.click('button:has-text("Family Lookup QR")');
    await page.waitForSelector(".lookup-overlay .lookup-card img");
    const [card] = await page.evaluate(boxes, ".lookup-overlay .lookup-card");
    const inner = await page.evaluate(boxes, ".lookup-overlay .lookup-card > *, .lookup-overlay .lookup-card button");
    for (const box of inner) {
      expect(box.left).toBeGreaterThanOrEqual(card.left - 1);
      expect(box.right).toBeLessThanOrEqual(card.right + 1);
      expect(box.bottom).toBeLessThanOrEqual(card.bottom + 1);
    }
    // one column: the heading above the code above the buttons
    const [heading] = await page.evaluate(boxes, ".lookup-overlay .lookup-card h3");
    const [buttons] = await page.evaluate(boxes, ".lookup-overlay .lookup-card .dialog-buttons");
    expect(buttons.top).toBeGreaterThan(heading.bottom);
    await context.close();
  });
});
