// The record view in kivo-triage's own window: attachments added through the loopback
// listener's upload route, previewed in place and downloaded into the download folder, the photo's stored name, and
// the patient device QR of the care map. Stored effects are read by `kivo-probe cmd` on the
// window's own folders.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import ExcelJS from "exceljs";
import JSZip from "jszip";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { run, waitFor } from "../support/processes.mjs";
import { DesktopApp } from "./harness.mjs";

const ID = "PAT-20261220-000000001-aaa";

async function workbook() {
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet("Stock");
  sheet.addRow(["Item", "Count"]);
  sheet.addRow(["Gauze", 12]);
  return [...new Uint8Array(await book.xlsx.writeBuffer())];
}

// The smallest Word document: its parts list, its relation to the body, and the body.
async function wordDocument() {
  const zip = new JSZip();
  zip.file(
    "[Content_Types].xml",
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  zip.file(
    "_rels/.rels",
    '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  zip.file(
    "word/document.xml",
    '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
      "<w:body><w:p><w:r><w:t>Discharge letter &lt;script&gt;window.ran=1&lt;/script&gt;</w:t></w:r></w:p></w:body></w:document>",
  );
  return [...(await zip.generateAsync({ type: "uint8array" }))];
}

describe("the record view in the window", () => {
  let app;
  let downloads;

  beforeAll(async () => {
    downloads = mkdtempSync(join(tmpdir(), "kivo-downloads-"));
    app = await DesktopApp.start({ env: { XDG_DOWNLOAD_DIR: downloads } });
    await app.listenersUp();
    await app.openAsLeader();
    await waitFor("the top bar", () => app.evaluate(() => document.querySelector(".topbar") !== null), 30_000);
    const [ward] = await invoke("list_wards", {});
    await invoke("create_patient", {
      record: { id: ID, name: "Zoe", age: 30, sex: "F", wardId: ward.id, status: "active", admittedAt: "2026-12-20T00:00:00.000Z" },
    });
  });

  afterAll(async () => {
    if (app) expect(await app.stop()).toBe(0);
    if (downloads) rmSync(downloads, { recursive: true, force: true });
  });

  const invoke = (name, args) => app.evaluate((n, a) => window.__KIVO__.invoke(n, a), name, args);
  const probe = (name, args) => app.probeCmd(name, args);
  const until = (what, fn, ms = 20_000) => waitFor(what, () => app.evaluate(fn), ms);

  // Files handed to the page's own file input, as a choice in the picker would.
  const choose = (selector, files) =>
    app.evaluate(
      (sel, list) => {
        const transfer = new DataTransfer();
        for (const f of list) transfer.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
        const input = document.querySelector(sel);
        input.files = transfer.files;
        input.dispatchEvent(new Event("change", { bubbles: true }));
      },
      selector,
      files,
    );
  const bytes = (text) => [...Buffer.from(text)];

  async function openRecord() {
    await app.evaluate(() => [...document.querySelectorAll(".tab-btn")].find((b) => b.textContent.includes("Fieldkit Care Map")).click());
    await until("the care card", () => document.querySelector(`[data-patient] button`) !== null);
    await app.evaluate(
      (id) => [...document.querySelectorAll(`[data-patient="${id}"] button`)].find((b) => b.textContent === "Open").click(),
      ID,
    );
    await until("the panel", () => document.querySelector(".attachments-section") !== null);
  }

  it("stores chosen files and the photo under its own name, and previews each kind in place", async () => {
    await openRecord();
    await choose('[data-testid="attachment-input"]', [
      { name: "scan.PDF", type: "application/pdf", bytes: bytes("%PDF-1.4\n%%EOF\n") },
      { name: "data.csv", type: "text/csv", bytes: bytes('h1,h2,h3\na,"b,c"\n') },
      { name: "data.tsv", type: "text/tab-separated-values", bytes: bytes("x\ty\n1,2\t3\n") },
      { name: "old.xls", type: "application/vnd.ms-excel", bytes: bytes("legacy") },
      { name: "stock.xlsx", type: "application/octet-stream", bytes: await workbook() },
      { name: "letter.docx", type: "application/octet-stream", bytes: await wordDocument() },
    ]);
    await choose('[data-testid="photo-input"]', [{ name: "snapshot", type: "image/png", bytes: bytes("not really a png") }]);
    await until("seven tiles", () => document.querySelectorAll(".attachment-tile").length === 7);
    expect((await probe("get_patient", { patientId: ID })).attachmentNames.sort()).toEqual(
      ["data.csv", "data.tsv", "letter.docx", "old.xls", "photo.snapshot", "scan.PDF", "stock.xlsx"],
    );
    // each file went to the loopback listener as its own body, the command bridge never used
    const uploads = app.requests.filter((r) => r.method === "POST" && r.path === `/api/patients/${ID}/attachments`);
    expect(uploads.map((r) => [r.url.startsWith("http://127.0.0.1:7778/"), r.search, r.status])).toEqual(
      ["scan.PDF", "data.csv", "data.tsv", "old.xls", "stock.xlsx", "letter.docx", "photo.snapshot"].map((name) => [
        true,
        "?filename=" + encodeURIComponent(name),
        200,
      ]),
    );
    expect(await probe("get_attachment", { patientId: ID, filename: "data.tsv" })).toEqual(bytes("x\ty\n1,2\t3\n"));

    const preview = async (name) => {
      await until(`the tile of ${name} loaded`, () => document.querySelectorAll(".attachment-thumb").length === 7);
      await app.evaluate((n) => document.querySelector(`.attachment-tile[data-name="${n}"]`).click(), name);
      await until(`the preview of ${name}`, () => {
        const body = document.querySelector(".attachment-preview-body");
        return body !== null && body.querySelector(".attachment-preview-loading") === null;
      });
      const shown = await app.evaluate(() => {
        const body = document.querySelector(".attachment-preview-body");
        return {
          icon: document.querySelector(".attachment-preview-icon").textContent,
          frame: body.querySelector("iframe")?.getAttribute("src")?.startsWith("blob:kivo://localhost/") ?? false,
          head: [...body.querySelectorAll("th")].map((c) => c.textContent),
          cells: [...body.querySelectorAll("td")].map((c) => c.textContent),
          error: body.querySelector(".attachment-preview-error")?.textContent ?? null,
          word: body.querySelector(".attachment-preview-word")?.innerHTML ?? null,
          ran: window.ran ?? null,
        };
      });
      await app.evaluate(() => document.querySelector(".attachment-preview").click());
      return shown;
    };
    const nothing = { frame: false, head: [], cells: [], error: null, word: null, ran: null };
    expect(await preview("scan.PDF")).toEqual({ ...nothing, icon: "📕", frame: true });
    expect(await preview("data.csv")).toEqual({ ...nothing, icon: "📊", head: ["h1", "h2", "h3"], cells: ["a", "b", "c"] });
    expect(await preview("data.tsv")).toEqual({ ...nothing, icon: "📊", head: ["x", "y"], cells: ["1,2", "3"] });
    // the reader and the converter load and run under the window's policy
    expect(await preview("stock.xlsx")).toEqual({ ...nothing, icon: "📊", head: ["Item", "Count"], cells: ["Gauze", "12"] });
    expect(await preview("letter.docx")).toEqual({
      ...nothing,
      icon: "📝",
      word: "<p>Discharge letter &lt;script&gt;window.ran=1&lt;/script&gt;</p>",
    });
    expect(await preview("old.xls")).toEqual({
      ...nothing,
      icon: "📊",
      error:
        "Legacy .xls preview is disabled because no audited browser parser is bundled. Download and open it with trusted spreadsheet software.",
    });
  });

  it("Download saves the file into the download folder under a name of its own", async () => {
    await until("the csv tile", () => document.querySelector('.attachment-tile[data-name="data.csv"] img, .attachment-tile[data-name="data.csv"] .attachment-icon') !== null);
    for (let i = 0; i < 2; i++) {
      await app.evaluate(() => document.querySelector('.attachment-tile[data-name="data.csv"]').click());
      await until("the preview", () => document.querySelector(".attachment-preview-bar a.attachment-download") !== null);
      await app.evaluate(() => document.querySelector(".attachment-preview-bar a.attachment-download").click());
      await waitFor(`download ${i + 1}`, () => readdirSync(downloads).filter((n) => !n.endsWith(".crdownload")).length === i + 1, 20_000);
      await app.evaluate(() => document.querySelector(".attachment-preview").click());
    }
    expect(readdirSync(downloads).sort()).toEqual(["data (1).csv", "data.csv"]);
    expect(readFileSync(join(downloads, "data.csv"), "utf8")).toBe('h1,h2,h3\na,"b,c"\n');

  });

  it("with trust and the field listener ready, the device QR names the patient", async () => {
    await app.evaluate(() => document.querySelector(".patient-panel-close").click());
    await app.evaluate(
      (id) => [...document.querySelectorAll(`[data-patient="${id}"] button`)].find((b) => b.textContent === "📱 QR").click(),
      ID,
    );
    await until("the device dialog", () => document.querySelector('[role="dialog"][aria-label="Connect Patient Device"]') !== null);
    await app.evaluate(() => {
      document.querySelector('[aria-label="Connect Patient Device"] input[type="checkbox"]').click();
    });
    await app.evaluate(() =>
      [...document.querySelectorAll('[aria-label="Connect Patient Device"] button')].find((b) => b.textContent === "Verify & Create QR").click(),
    );
    // the window made its certificate authority at start-up and its field listener answers
    // inside the suite's namespace, so the checks pass and the command runs
    await until("the QR dialog", () => document.querySelector('[aria-label="Patient Device"]') !== null);
    const shown = await app.evaluate(() => {
      const dialog = document.querySelector('[aria-label="Patient Device"]');
      return [dialog.querySelector("p").textContent, dialog.querySelector("img").getAttribute("src").startsWith("data:image/svg+xml")];
    });
    expect(shown).toEqual(["Have Zoe scan this once on their device.", true]);
    expect(await app.evaluate(() => document.querySelector('[aria-label="Connect Patient Device"]'))).toBeNull();
  });
});
