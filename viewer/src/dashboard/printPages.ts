// The two standalone pages the overview prints. Every stored text in them is escaped: task
// titles, assignees and the lookup link come from other devices.
import type { Task } from "../bridge";
import { escapeHtml } from "../print/print";

export interface SummaryCard {
  label: string;
  value: number;
}

export function summaryPage(cards: readonly SummaryCard[], openTasks: readonly Task[], generated: Date): string {
  const cardCells = cards
    .map((card) => `<div class="card"><div class="value">${card.value}</div><div class="label">${escapeHtml(card.label)}</div></div>`)
    .join("");
  const needs =
    openTasks.length === 0
      ? "<p>No open fieldkit needs.</p>"
      : "<ul>" +
        openTasks
          .map((task) => `<li><b>${escapeHtml(task.title ?? "")}</b>${task.assignee_name ? " — " + escapeHtml(task.assignee_name) : ""}</li>`)
          .join("") +
        "</ul>";
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>KIVO Fieldkit Summary</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:24px;color:#111}
.cards{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin:16px 0}
.card{border:1px solid #999;border-radius:8px;padding:10px;text-align:center}
.value{font-size:24px;font-weight:700}
</style></head>
<body>
<h1>KIVO Fieldkit Summary</h1>
<p>Generated ${escapeHtml(generated.toLocaleString())}</p>
<div class="cards">${cardCells}</div>
<h2>Open needs</h2>
${needs}
</body></html>`;
}

export function lookupPage(url: string, qrImage: string | undefined): string {
  const image = qrImage ? `<img src="${escapeHtml(qrImage)}" width="280" height="280" alt="Family Lookup QR">` : "";
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Family Lookup QR</title>
<style>
@media print{body{margin:0}}
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif}
.page{display:flex;flex-direction:column;align-items:center;justify-content:center;min-height:100vh;text-align:center}
</style></head>
<body><div class="page">
<h1>📱 Patient Family Lookup</h1>
<p>Scan to search for your family member</p>
${image}
<p>${escapeHtml(url)}</p>
</div></body></html>`;
}
