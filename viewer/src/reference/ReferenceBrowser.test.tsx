// The reference browser over the stand-in files, served by a scripted network.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LanguageProvider, useLanguage } from "../i18n";
import { initialReferenceState, type ReferenceBrowserState } from "./referenceState";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { ReferenceBrowser } from "./ReferenceBrowser";
import { categoryColor, filterItems, interpretationCell, loadSection, type ReferenceItem } from "./sections";

// The built stand-ins are these files, copied unchanged.
const STANDINS = import.meta.glob("../../standins/data/**/en.json", { eager: true, import: "default" });

function standin(path: string): unknown {
  const found = STANDINS["../../standins/" + path];
  if (found === undefined) throw new Error("no stand-in " + path);
  return structuredClone(found);
}

/** Serves the stand-ins' English files; `fail` names paths that answer 404. */
function serveStandins(fail: (path: string) => boolean = () => false, override: Record<string, unknown> = {}): SeenRequest[] {
  return fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (path in override) return json(override[path]);
    if (fail(path) || !path.startsWith("/data/") || !path.endsWith("/en.json")) return new Response("missing", { status: 404 });
    try {
      return json(standin(path.slice(1)));
    } catch {
      return new Response("missing", { status: 404 });
    }
  });
}

function Harness({ onLang }: { onLang?: (set: (code: string) => void) => void }) {
  const [state, setState] = useState<ReferenceBrowserState>(initialReferenceState);
  const { setLang } = useLanguage();
  onLang?.(setLang);
  return <ReferenceBrowser state={state} setState={(update) => setState(update)} />;
}

function renderBrowser(onLang?: (set: (code: string) => void) => void) {
  return render(
    <LanguageProvider>
      <Harness onLang={onLang} />
    </LanguageProvider>,
  );
}

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

const rows = () => [...document.querySelectorAll(".ref-row-name")].map((node) => node.textContent);

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  cleanup();
});

describe("loadSection", () => {
  it("asks the language file first, English after it, and keeps inventory order without the items failing both", async () => {
    const seen = serveStandins((path) => path.includes("/avpu/"), { "/data/assessments/gcs/de.json": { id: "gcs", name: "Glasgow-Koma-Skala" } });
    const items = await loadSection("assessments", "de");
    expect(items.map((item) => [item.id, item.name])).toEqual([
      ["gcs", "Glasgow-Koma-Skala"],
      ["hemorrhage-class", "Hemorrhage Classification"],
      ["shock-index", "Shock Index"],
      ["salt-triage", "SALT Triage"],
      ["dehydration-assessment", "Dehydration Assessment"],
    ]);
    const paths = seen.map((request) => new URL(request.url).pathname);
    expect(paths.filter((path) => path.includes("/gcs/"))).toEqual(["/data/assessments/gcs/de.json"]);
    expect(paths.filter((path) => path.includes("/avpu/"))).toEqual(["/data/assessments/avpu/de.json", "/data/assessments/avpu/en.json"]);
  });

  it("asks English only once for en, with two-part paths for special populations", async () => {
    const seen = serveStandins();
    const items = await loadSection("special_populations", "en");
    expect(items.map((item) => item.id)).toEqual(["pediatric-vital-sign-ranges", "broselow-tape", "field-delivery", "perimortem-csection"]);
    expect(seen.map((request) => new URL(request.url).pathname)).toEqual([
      "/data/special_populations/pediatric/vital-sign-ranges/en.json",
      "/data/special_populations/pediatric/broselow-tape/en.json",
      "/data/special_populations/obstetric/field-delivery/en.json",
      "/data/special_populations/obstetric/perimortem-csection/en.json",
    ]);
  });
});

describe("filterItems", () => {
  const assessments = ["gcs", "avpu", "hemorrhage-class", "shock-index", "salt-triage", "dehydration-assessment"].map(
    (id) => standin(`data/assessments/${id}/en.json`) as ReferenceItem,
  );
  it.each([
    { query: "", ids: ["gcs", "avpu", "hemorrhage-class", "shock-index", "salt-triage", "dehydration-assessment"] },
    { query: "circ", ids: ["hemorrhage-class", "shock-index", "dehydration-assessment"] },
    { query: "CIRC", ids: ["hemorrhage-class", "shock-index", "dehydration-assessment"] },
    { query: "scale", ids: ["gcs", "avpu"] },
    { query: "neuro", ids: ["gcs", "avpu"] },
    { query: "mass-cas", ids: ["salt-triage"] },
    { query: "zzz", ids: [] },
  ])("$query keeps $ids", ({ query, ids }) => {
    expect(filterItems(assessments, query).map((item) => item.id)).toEqual(ids);
  });
});

describe("interpretationCell", () => {
  it.each([
    { entry: { range: [13, 15], label: "Mild" }, cell: "13--15" },
    { entry: { range: [3, 8], label: "Severe" }, cell: "3--8" },
    { entry: { code: "A", triage: "Delayed" }, cell: "A" },
    { entry: { range: [9, 12], code: "ignored" }, cell: "9--12" },
    { entry: { label: "neither" }, cell: "" },
  ])("$entry reads $cell", ({ entry, cell }) => {
    expect(interpretationCell(entry)).toBe(cell);
  });
});

describe("categoryColor", () => {
  it.each([
    ["hemostatic", "#e74c3c"],
    ["neurological", "#9b59b6"],
    ["fluid-resuscitation", "#3498db"],
    ["obstetric-eclampsia", "#e84393"],
    ["circulatory", "#e67e22"],
    ["antibiotic", "#2ecc71"],
    ["reversal-agent", "#1abc9c"],
    ["analgesia-anesthesia", "#f39c12"],
    ["circulation", "#58a6ff"],
    ["antiemetic", "#58a6ff"],
  ])("%s is %s", (category, color) => {
    expect(categoryColor(category)).toBe(color);
  });
});

describe("ReferenceBrowser", () => {
  it("lists the sections with their fixed counts and the assessments with the filter", async () => {
    serveStandins();
    renderBrowser();
    expect(screen.getByText("Loading...")).toBeTruthy();
    await settle();
    expect([...document.querySelectorAll(".ref-nav-item")].map((node) => node.textContent)).toEqual([
      "Assessments6",
      "Procedures11",
      "Pharmacology20",
      "Protocols2",
      "Special Populations4",
    ]);
    const input = screen.getByPlaceholderText("Filter assessments...");
    expect(input.getAttribute("spellcheck")).toBe("false");
    fireEvent.change(input, { target: { value: "circ" } });
    expect(rows()).toEqual(["Hemorrhage Classification", "Shock Index", "Dehydration Assessment"]);
    fireEvent.click(screen.getByText("Clear"));
    expect(rows()).toHaveLength(6);
  });

  it("shows No results, not Loading... for ever, when every file of a section failed", async () => {
    serveStandins((path) => path.startsWith("/data/protocols/"));
    renderBrowser();
    await settle();
    fireEvent.click(screen.getByText("Protocols"));
    await settle();
    expect(document.querySelector(".ref-list")?.textContent).toBe("No results");
  });

  it("draws the GCS interpretation ranges with two hyphens", async () => {
    serveStandins();
    renderBrowser();
    await settle();
    fireEvent.click(screen.getByText("Glasgow Coma Scale"));
    const cells = [...document.querySelectorAll(".ref-interpretation tbody tr td:first-child")].map((node) => node.textContent);
    expect(cells).toEqual(["13--15", "9--12", "3--8"]);
  });

  it("shows only the first of a drug's warnings and contraindications", async () => {
    const txa = standin("data/pharmacology/txa/en.json") as Record<string, unknown>;
    serveStandins(() => false, {
      "/data/pharmacology/txa/en.json": { ...txa, warnings: ["First warning", "Second warning", "Third warning"], contraindications: ["Only this one", "Not this"] },
    });
    renderBrowser();
    await settle();
    fireEvent.click(screen.getByText("Pharmacology"));
    await settle();
    fireEvent.click(screen.getByText("Tranexamic Acid"));
    expect(screen.getByText("First warning")).toBeTruthy();
    expect(screen.queryByText("Second warning")).toBeNull();
    expect(screen.queryByText("Third warning")).toBeNull();
    expect(screen.getByText("Only this one")).toBeTruthy();
    expect(screen.queryByText("Not this")).toBeNull();
  });

  it("a special-population item shows name, category tag and description, not the bands", async () => {
    serveStandins();
    renderBrowser();
    await settle();
    fireEvent.click(screen.getByText("Special Populations"));
    await settle();
    fireEvent.click(screen.getByText("Broselow Tape"));
    expect(document.querySelector(".ref-header h3")?.textContent).toBe("Broselow Tape");
    expect(document.querySelector(".ref-detail")?.textContent).not.toContain("weight");
    fireEvent.click(screen.getByText("Field Delivery"));
    expect(document.querySelector(".ref-header .ref-category")?.textContent).toBe("obstetric");
  });

  it("switching the language keeps the row highlighted and empties the detail pane", async () => {
    serveStandins();
    let setLang: (code: string) => void = () => {};
    renderBrowser((set) => (setLang = set));
    await settle();
    fireEvent.click(screen.getByText("AVPU Scale"));
    expect(document.querySelector(".ref-header h3")?.textContent).toBe("AVPU Scale");
    act(() => setLang("fr"));
    await settle();
    expect(document.querySelector(".ref-row.selected .ref-row-name")?.textContent).toBe("AVPU Scale");
    expect(document.querySelector(".ref-detail")?.textContent).toBe("Select an entry to see its details");
  });

  it("changing the section clears the filter and the selection", async () => {
    serveStandins();
    renderBrowser();
    await settle();
    fireEvent.change(screen.getByPlaceholderText("Filter assessments..."), { target: { value: "gcs" } });
    fireEvent.click(screen.getByText("Procedures"));
    await settle();
    expect((screen.getByPlaceholderText("Filter procedures...") as HTMLInputElement).value).toBe("");
    expect(rows()).toHaveLength(11);
    expect(document.querySelector(".ref-row.selected")).toBeNull();
  });
});

