// Printing in kivo-triage's window: the shell lays a document out on an offscreen page and,
// with the tests' print-to-PDF setting, writes it to a file instead of opening the dialog;
// the file is read back with pdftotext.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { DesktopApp, printedText } from "./harness.mjs";

describe("printing in the desktop window", () => {
  let app;
  let dir;
  let pdf;
  let server;
  const hits = [];

  const clickText = (text) =>
    app.evaluate((wanted) => {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === wanted);
      if (!button) throw new Error("no button " + wanted);
      button.click();
    }, text);

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "kivo-print-"));
    pdf = join(dir, "printed.pdf");
    server = createServer((request, response) => {
      hits.push(request.url);
      response.end("x");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    app = await DesktopApp.start({ env: { KIVO_PRINT_TO_PDF: pdf } });
    await app.listenersUp();
    await app.evaluate(() => {
      localStorage.setItem("kivo-mesh-name", "Base");
      localStorage.setItem("kivo-mesh-mode", "leader");
    });
    const created = await app.evaluate(() =>
      window.__KIVO__
        .invoke("create_task", {
          task: { title: "<b>x</b> & co", description: "", priority: "urgent", category: "", due_hint: "", created_by: "Base" },
        })
        .then((task) => task.title, (error) => "refused: " + String(error)),
    );
    expect(created).toBe("<b>x</b> & co");
    await app.reload();
    await waitFor("the overview", () => app.evaluate(() => document.querySelector(".dashboard") !== null), 20_000);
  });

  afterAll(async () => {
    server?.close();
    if (app) expect(await app.stop()).toBe(0);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("prints the summary with a task's title as text", async () => {
    await waitFor("the task in the overview", () => app.evaluate(() => document.querySelector('[data-card="open"] .dashboard-card-value')?.textContent === "1"), 40_000);
    await clickText("🖨️ Fieldkit Summary");
    await clickText("🖨 Print");
    const text = await printedText(pdf);
    expect(text).toContain("KIVO Fieldkit Summary");
    expect(text).toContain("Open needs");
    expect(text).toContain("<b>x</b> & co");
    expect(text).toMatch(/Generated \S/);
    await clickText("✕");
  });

  it("prints the family-lookup page with its link", async () => {
    await clickText("📱 Family Lookup QR");
    const url = await waitFor("the lookup overlay", () => app.evaluate(() => document.querySelector(".lookup-card code")?.textContent ?? null), 20_000);
    expect(url).toMatch(/\/lookup$/);
    await app.evaluate(() => [...document.querySelectorAll(".lookup-card button")].find((b) => b.textContent.includes("Print")).click());
    const text = await printedText(pdf);
    expect(text).toContain("Patient Family Lookup");
    expect(text).toContain("Scan to search for your family member");
    expect(text).toContain(url);
  });

  it("lays the document out with scripts off and fetches nothing it names", async () => {
    const origin = `http://127.0.0.1:${server.address().port}`;
    const answer = await app.evaluate(
      (from) =>
        window.__KIVO__.invoke("plugin:window|print_html", {
          html: `<!DOCTYPE html><html><body><p>static line</p><script>document.write("script ran")</script><img src="${from}/image.png"><link rel="stylesheet" href="${from}/style.css"></body></html>`,
        }),
      origin,
    );
    expect(answer).toBe(true);
    const text = await printedText(pdf);
    expect(text).toContain("static line");
    expect(text).not.toContain("script ran");
    expect(hits).toEqual([]);
  });

  it("refuses a call without a document", async () => {
    const refused = await app.evaluate(() => window.__KIVO__.invoke("plugin:window|print_html", {}).then(() => "resolved", (e) => String(e)));
    expect(refused).toBe("print_html needs a text `html`");
  });
});
