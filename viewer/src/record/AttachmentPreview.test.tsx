// The attachment viewer by file name: what it fetches, what it shows, and that nothing of a
// file's content can run.
import { act, cleanup, render, waitFor } from "@testing-library/react";
import ExcelJS from "exceljs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch } from "../testing/fakeBackend";
import { AttachmentPreview } from "./AttachmentPreview";

const convertToHtml = vi.fn();
vi.mock("mammoth/mammoth.browser.js", () => ({ default: { convertToHtml: (input: unknown) => convertToHtml(input) } }));

const URL_ = "blob:http://localhost:3000/5e1f";

function serve(body: BodyInit | null, status = 200) {
  return fakeFetch(() => new Response(body, { status }));
}

async function show(name: string) {
  const onClose = vi.fn();
  const view = render(<AttachmentPreview url={URL_} name={name} onClose={onClose} />);
  await act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });
  await waitFor(() => expect(document.querySelector(".attachment-preview-loading")).toBeNull());
  return { ...view, onClose };
}

const body = () => document.querySelector(".attachment-preview-body")!;
const cells = (selector: string) => [...body().querySelectorAll(selector)].map((cell) => cell.textContent);

beforeEach(() => {
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.spyOn(console, "info").mockImplementation(() => {});
  convertToHtml.mockReset();
});

afterEach(() => cleanup());

describe("files shown from their object address, never fetched", () => {
  it.each([
    ["scan.PDF", "iframe", "📕"],
    ["drawing.svg", "img", "🖼️"],
    ["xray.jpeg", "img", "🖼️"],
    ["clip.MOV", "video", "🎬"],
  ])("%s as <%s>", async (name, tag, icon) => {
    const seen = serve("never");
    await show(name);
    const element = body().firstElementChild!;
    expect([element.tagName.toLowerCase(), element.getAttribute("src"), seen.length]).toEqual([tag, URL_, 0]);
    expect(document.querySelector(".attachment-preview-icon")!.textContent).toBe(icon);
    // an SVG is a picture here: its markup never becomes part of the page
    expect(document.querySelector("svg")).toBeNull();
  });

  it.each([
    ["ct.dcm", "DICOM medical imaging file. Download and open with a DICOM viewer (OsiriX, Horos, RadiAnt, or 3D Slicer) for full diagnostic viewing."],
    ["bundle.zip", "Preview not available for this file type."],
    [
      "old.xls",
      "Legacy .xls preview is disabled because no audited browser parser is bundled. Download and open it with trusted spreadsheet software.",
    ],
  ])("%s: a card with its note and a Download of the file under its name", async (name, note) => {
    const seen = serve("never");
    await show(name);
    expect(body().textContent).toContain(note);
    const links = [...document.querySelectorAll("a.attachment-download")].map((a) => [a.getAttribute("href"), a.getAttribute("download")]);
    expect(links).toEqual([
      [URL_, name],
      [URL_, name],
    ]);
    expect(seen).toEqual([]);
  });
});

describe("files read as text", () => {
  it.each<[string, string, string[], string[]]>([
    ["data.csv", 'h1, "h2"\na,"b,c"\n', ["h1", "h2"], ["a", "b", "c"]],
    ["data.tsv", "x\ty\n1,2\t3", ["x", "y"], ["1,2", "3"]],
  ])("%s becomes a table, its first row the header", async (name, text, head, row) => {
    serve(text);
    await show(name);
    expect([cells("th"), cells("td")]).toEqual([head, row]);
  });

  it("a text file is shown as text, markup and all", async () => {
    const seen = serve('<script>window.ran = true</script><img src=x onerror="window.ran = true">');
    await show("notes.log");
    expect(body().querySelector("pre")!.textContent).toBe('<script>window.ran = true</script><img src=x onerror="window.ran = true">');
    expect(body().querySelector("script, img")).toBeNull();
    expect(seen.map((r) => [r.url, r.headers.authorization])).toEqual([[URL_, "Bearer S1"]]);
  });

  it.each([
    ["notes.txt", "Failed to load file: HTTP 404"],
    ["data.csv", "Failed to load data: HTTP 404"],
  ])("a failed read of %s shows %s with a Download", async (name, text) => {
    serve("gone", 404);
    await show(name);
    expect(body().querySelector(".attachment-preview-error")!.textContent).toBe(text);
    expect(body().querySelector("a.attachment-download")!.getAttribute("download")).toBe(name);
  });
});

describe("Word documents", () => {
  it("pass the sanitiser: no script, no handler, no foreign markup survives", async () => {
    serve(new Uint8Array([80, 75, 3, 4]));
    convertToHtml.mockResolvedValue({
      value:
        '<p>Discharge <strong>letter</strong></p><img src="data:image/png;base64,AAAA" onerror="window.ran=1"><script>window.ran=1</script>' +
        '<a href="javascript:window.ran=1">link</a><svg><script>window.ran=1</script></svg><iframe src="x"></iframe>',
      messages: [],
    });
    await show("letter.DOCX");
    const page = body().querySelector(".attachment-preview-word")!;
    expect(page.innerHTML).toBe('<p>Discharge <strong>letter</strong></p><img src="data:image/png;base64,AAAA"><a>link</a>');
    const input = convertToHtml.mock.calls[0]![0] as { arrayBuffer: ArrayBuffer };
    expect([...new Uint8Array(input.arrayBuffer)]).toEqual([80, 75, 3, 4]);
  });

  it("a document the converter refuses shows its reason", async () => {
    serve("not a zip");
    convertToHtml.mockRejectedValue(new Error("Can't find end of central directory"));
    await show("legacy.doc");
    expect(body().querySelector(".attachment-preview-error")!.textContent).toBe(
      "Failed to render document: Can't find end of central directory",
    );
  });
});

describe("spreadsheets", () => {
  it("the first sheet's rows become text cells: empty as empty, a date as ISO text", async () => {
    const workbook = new ExcelJS.Workbook();
    const sheet = workbook.addWorksheet("Stock");
    sheet.addRow(["Item", "Count", "Checked"]);
    sheet.addRow(["Gauze", 12, new Date("2026-12-19T08:30:00.000Z")]);
    sheet.addRow(["Saline", null, "yes"]);
    workbook.addWorksheet("Other").addRow(["not shown"]);
    serve(new Uint8Array(await workbook.xlsx.writeBuffer()));
    await show("stock.xlsx");
    expect([cells("th"), cells("td")]).toEqual([
      ["Item", "Count", "Checked"],
      ["Gauze", "12", "2026-12-19T08:30:00.000Z", "Saline", "", "yes"],
    ]);
  });

  it("bytes that are not a workbook give the parse failure", async () => {
    serve("plain text");
    await show("stock.xlsx");
    expect(body().querySelector(".attachment-preview-error")!.textContent).toMatch(/^Failed to parse spreadsheet: ./);
  });
});

describe("closing", () => {
  it("a click on the layer closes, a click on the content does not", async () => {
    serve("{}");
    const { onClose } = await show("xray.png");
    act(() => (body().firstElementChild as HTMLElement).click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => (document.querySelector(".attachment-preview") as HTMLElement).click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
