// The lookup page against a scripted conductor: the search's debounce, stale answers and
// refusals; the discharge view's credential handling, sandboxed frame, downloads and language.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json, type Handler, type SeenRequest } from "../testing/fakeBackend";
import { LanguageProvider } from "../i18n";
import { FamilyLookupPage } from "./FamilyLookupPage";

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const path = (request: SeenRequest) => {
  const url = new URL(request.url);
  return url.pathname + url.search;
};
const api = (seen: SeenRequest[]) => seen.map(path).filter((p) => p.startsWith("/api/"));

function conductor(answer: Handler = () => json([])): SeenRequest[] {
  return fakeFetch((request) => {
    if (new URL(request.url).pathname.startsWith("/locales/")) return json({});
    return answer(request);
  });
}

async function open(address: string) {
  window.history.replaceState(null, "", address);
  render(
    <LanguageProvider>
      <FamilyLookupPage />
    </LanguageProvider>,
  );
  await settle();
}

const type = (text: string) => fireEvent.change(screen.getByPlaceholderText("Enter patient name..."), { target: { value: text } });

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  window.history.replaceState(null, "", "/");
});

describe("search", () => {
  it("asks nothing under two characters and sends one search 300 ms after the last key", async () => {
    const seen = conductor(() => json([{ name: "Ana Lima", wardId: "ward-1", roomNumber: "" }]));
    await open("/lookup");
    type("A");
    await settle(1000);
    expect(api(seen)).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("0 matching")).toBeTruthy();

    type("An");
    await settle(100);
    type("Ana");
    await settle(299);
    expect(api(seen)).toEqual([]);
    await settle(1);
    expect(api(seen)).toEqual(["/api/public/patients?name=Ana"]);
    expect(screen.getByText("1 matching")).toBeTruthy();
    const card = document.querySelector(".lookup-card")!;
    expect(card.textContent).toBe("👤Ana LimaWard ward-1Bed —");
  });

  it("drops the answer of an outdated search", async () => {
    const first = deferred<Response>();
    const seen = conductor((request) =>
      path(request).endsWith("name=Ana") ? first.promise : json({ results: [{ name: "Anabel", wardId: "w2", roomNumber: "4" }] }),
    );
    await open("/lookup");
    type("Ana");
    await settle(300);
    type("Anab");
    await settle(300);
    first.resolve(json([{ name: "Ana Old", wardId: "w1", roomNumber: "1" }]));
    await settle();
    expect(api(seen)).toEqual(["/api/public/patients?name=Ana", "/api/public/patients?name=Anab"]);
    expect([...document.querySelectorAll(".lookup-card strong")].map((n) => n.textContent)).toEqual(["Anabel"]);
  });

  it.each([
    ["a refusal of too many searches", () => json({ error: "Too many family lookup requests" }, 429), "Failed to load patients"],
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ])("shows %s as one error", async (_name, answer, text) => {
    conductor(answer as Handler);
    await open("/lookup");
    type("Ana");
    await settle(300);
    expect(screen.getByRole("alert").textContent).toBe(text);
    type("A");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["ward", { name: "Ana", ward: "ward-2", roomNumber: "5" }, "👤AnaWard ward-2Bed 5"],
    ["wardId", { name: "Ana", wardId: "ward-3", roomNumber: "" }, "👤AnaWard ward-3Bed —"],
  ])("reads the ward from %s", async (_name, row, text) => {
    conductor(() => json([row]));
    await open("/lookup");
    type("Ana");
    await settle(300);
    expect(document.querySelector(".lookup-card")!.textContent).toBe(text);
  });

  it("shows only results whose name holds the text, and says when none do", async () => {
    conductor(() => json([{ name: "Bo", wardId: "", roomNumber: "" }]));
    await open("/lookup");
    type("ana");
    await settle(300);
    expect(screen.getByText("No patients found matching that name.")).toBeTruthy();
  });
});

describe("discharge link", () => {
  const record = (over: Partial<Record<"export" | "ccda", Handler>> = {}) =>
    conductor((request) => {
      const where = new URL(request.url).pathname;
      if (where.endsWith("/export")) return (over.export ?? (() => json({ html: "<p>Record of PAT-1</p><script>parent.x=1</script>" })))(request);
      if (where.endsWith("/ccda")) return (over.ccda ?? (() => json({ ccda: "<ClinicalDocument/>" })))(request);
      return json({});
    });

  it("without its credential shows the message and asks nothing", async () => {
    const seen = record();
    await open("/lookup?id=PAT-1");
    expect(screen.getByRole("alert").textContent).toBe("This discharge link is missing its secure handoff credential.");
    expect(api(seen)).toEqual([]);
  });

  it("clears the credential from the address bar before the first request", async () => {
    const addresses: string[] = [];
    conductor(() => {
      addresses.push(window.location.pathname + window.location.search);
      return json({ html: "" });
    });
    await open("/lookup?id=PAT-1&handoff=secret-1&lang=en");
    expect(window.location.pathname + window.location.search).toBe("/lookup");
    expect(addresses).toEqual(["/lookup", "/lookup"]);
  });

  it("fetches the export then the C-CDA and shows the record in a sandbox that runs no script", async () => {
    const seen = record();
    await open("/lookup?id=PAT%201&handoff=h%2Bk");
    expect(api(seen)).toEqual([
      "/api/public/handoff/PAT%201/export?handoff=h%2Bk&lang=en",
      "/api/public/handoff/PAT%201/ccda?handoff=h%2Bk&lang=en",
    ]);
    const frame = document.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("");
    expect(frame.getAttribute("title")).toBe("Patient Record");
    expect(frame.getAttribute("srcdoc")).toBe("<p>Record of PAT-1</p><script>parent.x=1</script>");
    expect(screen.getByText("Download C-CDA for Hospital EHR")).toBeTruthy();
  });

  it("saves the kept texts under their names", async () => {
    record();
    const saved: [string, string][] = [];
    const made: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      made.push(blob as Blob);
      return "blob:" + made.length;
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      saved.push([this.download, this.href]);
    });
    await open("/lookup?id=PAT-1&handoff=h");
    fireEvent.click(screen.getByText("Download My Record"));
    fireEvent.click(screen.getByText("Download C-CDA for Hospital EHR"));
    fireEvent.click(screen.getByText("Download Again"));
    expect(saved).toEqual([
      ["medical-record-PAT-1.html", "blob:1"],
      ["patient-PAT-1-CCDA.xml", "blob:2"],
      ["medical-record-PAT-1.html", "blob:3"],
    ]);
    expect(made.map((blob) => blob.type)).toEqual(["text/html", "application/xml", "text/html"]);
    expect(await made[1]!.text()).toBe("<ClinicalDocument/>");
  });

  it.each([
    ["a refused link", () => json({ error: "Invalid handoff" }, 403), "Patient not found"],
    ["an error answer", () => json({ error: "Handoff expired" }), "Handoff expired"],
  ])("shows %s and no record", async (_name, answer, text) => {
    record({ export: answer });
    await open("/lookup?id=PAT-1&handoff=h");
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("hides only the C-CDA when it fails", async () => {
    record({ ccda: () => json({ error: "x" }, 500) });
    await open("/lookup?id=PAT-1&handoff=h");
    expect(document.querySelector("iframe")).not.toBeNull();
    expect(screen.queryByText("Download C-CDA for Hospital EHR")).toBeNull();
    expect(screen.queryByText(/For Hospital IT:/)).toBeNull();
  });

  it("fetches once in the link's language and again when the language changes", async () => {
    const seen = record();
    await open("/lookup?id=PAT-1&handoff=h&lang=fr");
    expect(api(seen)).toEqual(["/api/public/handoff/PAT-1/export?handoff=h&lang=fr", "/api/public/handoff/PAT-1/ccda?handoff=h&lang=fr"]);
    fireEvent.change(screen.getByLabelText("Language"), { target: { value: "de" } });
    await settle();
    expect(api(seen).slice(2)).toEqual(["/api/public/handoff/PAT-1/export?handoff=h&lang=de", "/api/public/handoff/PAT-1/ccda?handoff=h&lang=de"]);
  });

  it.each(["../x", "xx", "EN", "fr/../../etc"])("ignores the language %s and fetches no file for it", async (code) => {
    localStorage.setItem("kivo-lang", "de");
    const seen = record();
    await open("/lookup?id=PAT-1&handoff=h&lang=" + encodeURIComponent(code));
    const files = seen.map(path).filter((p) => !p.startsWith("/api/"));
    expect(files.every((p) => p.startsWith("/locales/en.json") || p.startsWith("/locales/de.json")), files.join()).toBe(true);
    expect(api(seen)[0]).toBe("/api/public/handoff/PAT-1/export?handoff=h&lang=de");
    expect(localStorage.getItem("kivo-lang")).toBe("de");
  });
});
