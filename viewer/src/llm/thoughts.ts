// The model's reasoning markers and the answer without them. The model may wrap its reasoning
// in "<unused94>" ... "<unused95>"; every screen reads those as a <thought> section, and
// "<think>" sections as the same kind.

const OPEN_MARKER = /<unused94>\s*(?:thinking\b|thought\b)?/gi;
const CLOSE_MARKER = /<unused95>/gi;

/** "<unused94>" (with the blanks and the word "thought"/"thinking" behind it) and "<unused95>" as tags. */
export function normalizeThoughtTags(text: string): string {
  return text.replace(OPEN_MARKER, "<thought>").replace(CLOSE_MARKER, "</thought>");
}

/**
 * What may be shown of a text that is still streaming: what follows the last closed thought
 * section; nothing while a section is open; else the whole text.
 */
export function visibleAnswerText(text: string): string {
  const normal = normalizeThoughtTags(text);
  const lower = normal.toLowerCase();
  const thought = lower.lastIndexOf("</thought>");
  const think = lower.lastIndexOf("</think>");
  if (thought >= 0 || think >= 0) {
    const end = thought > think ? thought + "</thought>".length : think + "</think>".length;
    return normal.slice(end).replace(/^\s+/, "");
  }
  if (lower.includes("<thought>") || lower.includes("<think>")) return "";
  return normal;
}

const CONTEXT_SECTION = /<context>[\s\S]*?<\/context>/gi;
const THOUGHT_SECTION = /<(?:think|thought)>[\s\S]*?<\/(?:think|thought)>/gi;
const OPEN_THOUGHT = /<(?:think|thought)>[\s\S]*$/i;
const RESPONSE_LABEL = /\bresponse:/i;
const FINAL_LABEL = /^[ \t]*final (?:answer|assessment)\b:?/im;
const STARTS_WITH_THOUGHT = /^\s*(?:thought|think)\b/i;
// Self-review the model appends after its answer; never on the first line.
const CRITIQUE_LINE =
  /\n[ \t]*(?:critique(?:[ \t]*\d+)?|self-evaluation|self evaluation|selfevaluation|self-assessment|self assessment|selfassessment|review|quality check):/i;

/** The finished answer without reasoning, context, final-answer labels or self-critique. */
export function cleanModelOutput(text: string): string {
  let out = normalizeThoughtTags(text).replace(CONTEXT_SECTION, "");
  out = out.replace(THOUGHT_SECTION, "").replace(OPEN_THOUGHT, "");
  const response = RESPONSE_LABEL.exec(out);
  if (response) out = out.slice(response.index + response[0].length);
  const final = FINAL_LABEL.exec(out);
  if (final) out = out.slice(final.index + final[0].length).replace(/^\s*the final answer is\b/i, "");
  if (STARTS_WITH_THOUGHT.test(out)) return "";
  const critique = CRITIQUE_LINE.exec(out);
  if (critique) out = out.slice(0, critique.index);
  return out.trim();
}

const MARKERS = ["<unused94>", "<unused95>"];
const MARKER_WORDS = ["thought", "thinking"];

/**
 * normalizeThoughtTags over a text that arrives in pieces, at the cost of the new piece only:
 * what can no longer be part of a marker is normalised once and kept; a tail that may still
 * grow into a marker (or into the word behind an opening one) waits for the next piece.
 * `text` always equals normalizeThoughtTags of everything pushed so far, once the held tail
 * is counted as it stands.
 */
export class ThoughtTagStream {
  private settled = "";
  private held = "";

  push(piece: string): void {
    const pending = this.held + piece;
    const cut = heldFrom(pending);
    this.settled += normalizeThoughtTags(pending.slice(0, cut));
    this.held = pending.slice(cut);
  }

  get text(): string {
    return this.held === "" ? this.settled : this.settled + normalizeThoughtTags(this.held);
  }
}

/** Where the part of `text` starts that the next piece could still turn into a marker. */
function heldFrom(text: string): number {
  const lower = text.toLowerCase();
  // an opening marker near the end may still take blanks and its word
  const open = lower.lastIndexOf("<unused94>");
  if (open >= 0) {
    const rest = lower.slice(open + "<unused94>".length).replace(/^\s*/, "");
    if (MARKER_WORDS.some((word) => word.startsWith(rest))) return open;
  }
  const last = lower.lastIndexOf("<");
  if (last >= 0 && MARKERS.some((marker) => marker.startsWith(lower.slice(last)) && lower.length - last < marker.length)) return last;
  return text.length;
}
