// The printed summary and lookup pages, read as a browser parses them.
import { describe, expect, it } from "vitest";
import type { Task } from "../bridge";
import { lookupPage, summaryPage } from "./printPages";

const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");
const task = (title: string, assignee?: string) => ({ id: title, title, status: "open", priority: "high", ...(assignee ? { assignee_name: assignee } : {}) }) as unknown as Task;

const CARDS = [
  { label: "Households / sites", value: 3 },
  { label: "People supported", value: 12 },
  { label: "Open fieldkit needs", value: 2 },
  { label: "Stock alerts", value: 1 },
];

describe("summaryPage", () => {
  it("prints stored texts as text, never as markup", () => {
    const html = summaryPage(CARDS, [task("<b>x</b>", `Ana "A" & Ben's`), task("Water run")], new Date(Date.UTC(2026, 11, 20, 12)));
    expect(html).toContain("<li><b>&lt;b&gt;x&lt;/b&gt;</b> — Ana &quot;A&quot; &amp; Ben&#39;s</li><li><b>Water run</b></li>");
    const page = parse(html);
    expect(page.title).toBe("KIVO Fieldkit Summary");
    expect(page.querySelector("h1")?.textContent).toBe("KIVO Fieldkit Summary");
    expect(page.querySelector("p")?.textContent).toMatch(/^Generated \S/);
    expect([...page.querySelectorAll(".card")].map((c) => c.textContent)).toEqual([
      "3Households / sites",
      "12People supported",
      "2Open fieldkit needs",
      "1Stock alerts",
    ]);
    expect([...page.querySelectorAll("li")].map((li) => li.textContent)).toEqual([`<b>x</b> — Ana "A" & Ben's`, "Water run"]);
    expect(page.querySelectorAll("li b b")).toHaveLength(0);
  });

  it("says so when nothing is open", () => {
    const page = parse(summaryPage(CARDS, [], new Date()));
    expect(page.querySelector("h2")?.textContent).toBe("Open needs");
    expect(page.querySelector("h2 + p")?.textContent).toBe("No open fieldkit needs.");
    expect(page.querySelectorAll("ul")).toHaveLength(0);
  });
});

describe("lookupPage", () => {
  it("centres the heading, the line, the code and the escaped link", () => {
    const page = parse(lookupPage(`https://10.0.0.5:7780/lookup?x="><script>`, "data:image/png;base64,AAAA"));
    expect(page.title).toBe("Family Lookup QR");
    expect(page.querySelector("h1")?.textContent).toBe("📱 Patient Family Lookup");
    const lines = [...page.querySelectorAll("p")].map((p) => p.textContent);
    expect(lines).toEqual(["Scan to search for your family member", `https://10.0.0.5:7780/lookup?x="><script>`]);
    const image = page.querySelector("img")!;
    expect([image.getAttribute("src"), image.getAttribute("width"), image.getAttribute("height"), image.alt]).toEqual([
      "data:image/png;base64,AAAA",
      "280",
      "280",
      "Family Lookup QR",
    ]);
    expect(page.querySelectorAll("script")).toHaveLength(0);
    expect(page.querySelector("style")?.textContent).toContain("@media print{body{margin:0}}");
  });

  it("leaves the image out when the answer has none", () => {
    expect(parse(lookupPage("https://h/lookup", undefined)).querySelectorAll("img")).toHaveLength(0);
  });
});
