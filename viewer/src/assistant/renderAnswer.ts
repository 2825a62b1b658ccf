// Model text as HTML. A model answer is untrusted: whatever the markdown steps make of it, the
// result passes the sanitiser's allow-list, so no link, image, style or event attribute of an
// answer ever reaches the page.
import DOMPurify from "dompurify";
import { normalizeThoughtTags } from "../llm/thoughts";

const ANSWER_TAGS = [
  "pre", "code", "table", "thead", "tbody", "tr", "th", "td", "h1", "h2", "h3", "h4",
  "div", "span", "hr", "blockquote", "strong", "em", "br",
];
const PERSONA_TAGS = ["strong", "em", "code", "br"];

function purify(html: string, tags: string[], attributes: string[]): string {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS: tags,
    ALLOWED_ATTR: attributes,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    // a forbidden element's text stays, as text
    KEEP_CONTENT: true,
  });
}

export function sanitizeAnswerHtml(html: string): string {
  return purify(html, ANSWER_TAGS, ["class"]);
}

export function sanitizePersonaHtml(html: string): string {
  return purify(html, PERSONA_TAGS, []);
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

const TABLE_ROW = /^\s*\|.*\|\s*$/;
const TABLE_SEPARATOR = /^[\s|:-]+$/;

function tableHtml(lines: string[]): string {
  const rows = lines
    .filter((line) => !TABLE_SEPARATOR.test(line))
    .map((line) =>
      line
        .split("|")
        .map((cell) => cell.trim())
        .filter((cell) => cell !== ""),
    );
  if (rows.length === 0) return "";
  const [head, ...body] = rows;
  const cells = (row: string[], tag: string) => row.map((cell) => "<" + tag + ">" + cell + "</" + tag + ">").join("");
  return (
    '<table class="triage-table"><thead><tr>' +
    cells(head ?? [], "th") +
    "</tr></thead><tbody>" +
    body.map((row) => "<tr>" + cells(row, "td") + "</tr>").join("") +
    "</tbody></table>"
  );
}

function tables(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; ) {
    let end = i;
    while (end < lines.length && TABLE_ROW.test(lines[end] ?? "")) end++;
    if (end - i >= 2) {
      out.push(tableHtml(lines.slice(i, end)));
      i = end;
    } else {
      out.push(lines[i] ?? "");
      i++;
    }
  }
  return out.join("\n");
}

function inline(text: string): string {
  return text
    .replace(/\*\*\*([^*\n]+)\*\*\*/g, "<strong><em>$1</em></strong>")
    .replace(/\*\*([^*\n]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^*\n]+)\*/g, "<em>$1</em>")
    .replace(/`([^`\n]+)`/g, '<code class="triage-inline-code">$1</code>');
}

/** The prose of an answer as HTML before sanitising (the steps of the answer renderer). */
export function answerMarkup(prose: string): string {
  let text = prose.replace(/\r\n?/g, "\n").replace(/([^\S\n])(?=\d+\. )/g, "\n");
  // Code blocks are taken out first so that nothing below rewrites their text.
  const blocks: string[] = [];
  text = text.replace(/```[^\n]*\n?([\s\S]*?)```/g, (_all, code: string) => {
    blocks.push('<pre class="triage-code">' + escapeHtml(code.replace(/\n$/, "")) + "</pre>");
    return "\u0000" + (blocks.length - 1) + "\u0000";
  });
  // Markup the model wrote is shown as text; only the steps below make elements.
  text = tables(escapeHtml(text));
  text = text
    .replace(/^(#{1,4})[ \t]+(.*)$/gm, (_all, marks: string, heading: string) => {
      const level = marks.length;
      return "<h" + level + ' class="triage-h' + level + '">' + heading + "</h" + level + ">";
    })
    .replace(/^[ \t]*-{3,}[ \t]*$/gm, '<hr class="triage-hr">')
    .replace(/^&gt; (.*)$/gm, '<blockquote class="triage-bq">$1</blockquote>')
    .replace(
      /^[ \t]*[-*•][ \t]+\*\*([^*\n]+)\*\*[ \t]*:[ \t]*(.*)$/gm,
      '<div class="triage-label-card"><span class="triage-label-tag">$1</span><span class="triage-label-body">$2</span></div>',
    )
    .replace(/^\*\*([^*\n]+)\*\*[ \t]*:/gm, '<br><strong class="triage-section-label">$1</strong>:<br>');
  text = inline(text)
    .replace(/^[ \t]*[-*•][ \t]+(.*)$/gm, '<div class="triage-bullet">$1</div>')
    .replace(
      /^[ \t]*(\d+)\.\s+(.+)$/gm,
      '<div class="triage-step"><span class="triage-step-num">$1</span><span class="triage-step-body">$2</span></div>',
    )
    .replace(
      /^[ \t]*(limitations)[ \t]*:[ \t]*(.+)$/gim,
      '<div class="triage-limitations"><strong>⚠ $1</strong> $2</div>',
    )
    .replace(/\n(?!<)/g, "<br>");
  return text.replace(/\u0000(\d+)\u0000/g, (_all, index: string) => blocks[Number(index)] ?? "");
}

/** An answer's prose as sanitised HTML. */
export function renderAnswerHtml(prose: string): string {
  return sanitizeAnswerHtml(answerMarkup(prose));
}

const REVEAL_STEP_MS = 28;
const REVEAL_MAX_MS = 1800;

/**
 * The word reveal of a just-finished answer: each word of the (sanitised) HTML's text in a
 * span whose animation waits index × 28 ms, at most 1800 ms. Works on the markup as text: the
 * renderer's own output is well formed, and a DOM walk over 2,000 words costs a frame.
 */
export function revealWords(html: string): string {
  let index = 0;
  let skipping: string | null = null;
  return html
    .split(/(<[^>]*>)/)
    .map((part) => {
      if (part.startsWith("<")) {
        const tag = /^<(\/?)([a-z0-9]+)/i.exec(part);
        const name = tag?.[2]?.toLowerCase() ?? "";
        if (!tag?.[1] && (name === "script" || name === "style")) skipping = name;
        else if (tag?.[1] && name === skipping) skipping = null;
        return part;
      }
      if (skipping || part === "") return part;
      return part.replace(/[^\s]+/g, (word) => {
        const delay = Math.min(index++ * REVEAL_STEP_MS, REVEAL_MAX_MS);
        return '<span class="triage-reveal-word" style="animation-delay: ' + delay + 'ms;">' + word + "</span>";
      });
    })
    .join("");
}

/** A persona message as HTML: no reasoning or turn markers, light emphasis, breaks. */
export function renderPersonaHtml(text: string): string {
  const plain = normalizeThoughtTags(text)
    .replace(/<(?:think|thought)>[\s\S]*?(?:<\/(?:think|thought)>|$)/gi, "")
    .replace(/<context>[\s\S]*?(?:<\/context>|$)/gi, "")
    .replace(/<start_of_turn>(?:user|model)?\n?|<end_of_turn>|<\/?(?:bos|eos)>/gi, "")
    .replace(/([^\S\n])(?=\d+\. )/g, "\n")
    .trim();
  return sanitizePersonaHtml(inline(escapeHtml(plain)).replace(/\n/g, "<br>"));
}
