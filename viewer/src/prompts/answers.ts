// What becomes of a finished answer: the text kept in the conversation, the contract card
// found in it (also in an answer the token limit cut off), the prose and its self-critique,
// the words the play button speaks, and a persona chat's reply.
import { cleanModelOutput, normalizeThoughtTags } from "../llm/thoughts";

export const CARD_KEYS = [
  "image_type",
  "bottom_line",
  "problem_summary",
  "visible_findings",
  "clinical_impression",
  "actions",
  "key_risks",
  "cannot_exclude",
  "watch_for",
  "limitations",
  "uncertainty",
  "escalate",
  "urgent_flag",
] as const;

export type CardKey = (typeof CARD_KEYS)[number];
export type AnswerCard = Partial<Record<CardKey, unknown>>;

const TEXT_KEYS = ["image_type", "bottom_line", "problem_summary", "clinical_impression", "uncertainty", "escalate"] as const;
const LIST_KEYS = ["visible_findings", "key_risks", "cannot_exclude", "actions", "watch_for", "limitations"] as const;

// Where the model starts over, reviews itself or explains its format, the answer has ended.
const RAMBLING: RegExp[] = [
  /This is the final answer\./i,
  /No further text is required\./i,
  /This is the correct format/i,
  /I will provide the final answer/i,
  /The (?:reading|analysis|format) is (?:concise|correct|strictly)/i,
  /(?:Critique|Review|Evaluate|Assess) the (?:provided|above|given|preceding)/i,
  /(?:Now|Let me) (?:critique|review|evaluate|assess)/i,
  /Critique[ \t]*\d+[ \t]*:/i,
];

const BOX_FENCE = /```(?:json)?\n([\s\S]*?)```/g;
const BOX_LIST = /\[\s*\{\s*"box_2d"[\s\S]*$/;
const CARD_START = /[{[]\s*"(?:image_type|bottom_line|problem_summary|visible_findings|actions|clinical_impression)"|\[\s*\{\s*"(?:image_type|bottom_line|problem_summary|visible_findings|actions|clinical_impression)"/g;

function parses(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

/** The answer as the conversation keeps it. */
export function tidyAnswer(answer: string): string {
  // Bounding boxes of an image answer are for a viewer this screen does not have.
  let text = normalizeThoughtTags(answer).replace(BOX_FENCE, (block, content: string) =>
    content.trimStart().startsWith("[") && content.includes('"box_2d"') ? "" : block,
  );
  text = text.replace(BOX_LIST, "");
  const fences = text.split("```").length - 1;
  if (fences % 2 === 1) text = text.slice(0, text.lastIndexOf("```"));
  for (const rule of RAMBLING) {
    const at = text.search(rule);
    if (at >= 0) text = text.slice(0, at).replace(/[\r\n]+$/, "");
  }
  text = text.trim();
  const imageLine = /^Image type:/m.exec(text);
  if (imageLine) {
    const lineEnd = text.indexOf("\n", imageLine.index);
    const again = lineEnd < 0 ? -1 : text.indexOf("Image type:", lineEnd);
    if (again >= 0) text = text.slice(0, again).trim();
  }
  // A card after some preamble: the card alone, when it is whole.
  CARD_START.lastIndex = 1;
  const card = CARD_START.exec(text);
  if (card && card.index >= 1) {
    const candidate = text.slice(card.index).replace(/\s*```\s*$/, "");
    if (parses(candidate)) text = candidate;
  }
  return text;
}

function withoutFence(text: string): string {
  const trimmed = text.trim();
  if (!trimmed.startsWith("```")) return trimmed;
  const lineEnd = trimmed.indexOf("\n");
  const body = lineEnd < 0 ? "" : trimmed.slice(lineEnd + 1);
  return body.replace(/\n?```\s*$/, "").trim();
}

function mentionsCardKey(text: string): boolean {
  return CARD_KEYS.some((key) => text.includes('"' + key + '"'));
}

function looksLikeCard(text: string): boolean {
  return (text.startsWith("{") || text.startsWith("[")) && mentionsCardKey(text);
}

function cardObject(value: unknown): Record<string, unknown> | null {
  const first = Array.isArray(value) ? value[0] : value;
  return first !== null && typeof first === "object" && !Array.isArray(first) ? (first as Record<string, unknown>) : null;
}

function hasContent(value: unknown): boolean {
  if (value === null || value === undefined || value === false) return false;
  if (typeof value === "string") return value.trim() !== "";
  if (Array.isArray(value)) return value.length > 0;
  return true;
}

function decoded(raw: string): string {
  try {
    return JSON.parse('"' + raw + '"') as string;
  } catch {
    return raw;
  }
}

// What a card cut off mid-way still shows: whole quoted values only.
function extractCard(text: string): AnswerCard {
  const card: AnswerCard = {};
  for (const key of TEXT_KEYS) {
    const pattern = new RegExp('"' + key + '"\\s*:\\s*"((?:[^"\\\\]|\\\\[^"])*)"', "g");
    for (const match of text.matchAll(pattern)) card[key] = decoded(match[1] ?? "");
  }
  for (const match of text.matchAll(/"urgent_flag"\s*:\s*(true|false)/g)) card.urgent_flag = match[1] === "true";
  for (const key of LIST_KEYS) {
    const opening = new RegExp('"' + key + '"\\s*:\\s*\\[', "g");
    let last: RegExpExecArray | null = null;
    for (const match of text.matchAll(opening)) last = match;
    if (!last) continue;
    const from = last.index + last[0].length;
    const close = text.indexOf("]", from);
    const inside = text.slice(from, close < 0 ? text.length : close);
    const items = [...inside.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => decoded(m[1] ?? "")).filter((item) => item !== "");
    if (items.length > 0) card[key] = items;
  }
  return card;
}

/**
 * The contract fields of a kept answer, or null when it is prose or every field is empty.
 * Bounds and required keys are never checked: what the model gave is shown.
 */
export function parseAnswerCard(answer: string): AnswerCard | null {
  const text = withoutFence(answer);
  if (!looksLikeCard(text)) return null;
  let card: AnswerCard;
  try {
    const object = cardObject(JSON.parse(text));
    if (!object) return null;
    card = {};
    for (const key of CARD_KEYS) if (key in object) card[key] = object[key];
  } catch {
    card = extractCard(text);
  }
  return CARD_KEYS.some((key) => hasContent(card[key])) ? card : null;
}

export interface SplitAnswer {
  answer: string;
  critique: string;
}

const CRITIQUE_LABEL =
  /\n[ \t]*(?:critique(?:[ \t]*\d+)?|self-evaluation|self evaluation|selfevaluation|self-assessment|self assessment|selfassessment|review|quality check)[ \t]*:/i;

function withoutTurnMarkup(text: string): string {
  return text
    .replace(/<context>[\s\S]*?<\/context>/gi, "")
    .replace(/<unused\d*>/gi, "")
    .replace(/^[ \t]*(?:assistant|user):\s*/gim, "")
    .replace(/^[ \t]*(?:query|system):.*(?:\n|$)/gim, "")
    .replace(/<start_of_turn>(?:user|model)[ \t]*\n?/gi, "")
    .replace(/<end_of_turn>/gi, "")
    .replace(/<\/?(?:bos|eos)>/gi, "")
    .replace(/\[\/?speak\]/gi, "")
    .replace(/\$*\\boxed\{([^{}]*)\}\$*/g, "$1")
    .replace(/\$*\\boxed\{[^}]*$/, "")
    .trim();
}

/** The prose to show and the model's self-critique; the reasoning goes nowhere. */
export function splitAnswerText(kept: string): SplitAnswer {
  let answer = withoutTurnMarkup(normalizeThoughtTags(kept));
  let reasoned = false;
  const response = /\bresponse:/i.exec(answer);
  if (response) {
    answer = answer.slice(response.index + response[0].length);
    reasoned = true;
  }
  for (const tag of ["think", "thought"]) {
    const section = new RegExp("<" + tag + ">[\\s\\S]*?(?:</" + tag + ">|$)", "i");
    if (section.test(answer)) {
      answer = answer.replace(section, "");
      reasoned = true;
    }
  }
  if (!reasoned) {
    const opening = /^\s*(?:thought|think)\b/i.exec(answer);
    if (opening) {
      const rest = answer.slice(opening[0].length);
      const list = /\n[ \t]*(?:1\.|1\)|1 )/.exec(rest);
      answer = list ? rest.slice(list.index + 1) : rest;
    }
  }
  const final = /\n[ \t]*final (?:answer|assessment)(?::|\s)/i.exec(answer);
  if (final) {
    answer = answer
      .slice(final.index + final[0].length)
      .replace(/^[\s:]*/, "")
      .replace(/^the final answer is\b\s*/i, "");
  }
  let critique = "";
  const label = CRITIQUE_LABEL.exec(answer);
  if (label) {
    critique = answer.slice(label.index + label[0].length).trim();
    answer = answer.slice(0, label.index);
  }
  return { answer: answer.trim(), critique };
}

function title(key: string): string {
  return key
    .split("_")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(" ");
}

/** The words the play button speaks for a kept answer. */
export function answerToSpeech(kept: string): string {
  const text = withoutFence(cleanModelOutput(kept));
  if (!looksLikeCard(text)) return text;
  let card: Record<string, unknown> | null;
  try {
    card = cardObject(JSON.parse(text));
  } catch {
    return text;
  }
  if (!card) return text;
  const parts: string[] = [];
  for (const key of CARD_KEYS) {
    const value = card[key];
    if (key === "urgent_flag") {
      if (value === true) parts.push("This case is flagged as urgent.");
    } else if (Array.isArray(value)) {
      if (value.length > 0) parts.push(title(key) + ": " + value.map(String).join(". ") + ".");
    } else if (typeof value === "string" && value.trim() !== "") {
      parts.push(title(key) + ": " + value + ".");
    }
  }
  return parts.length > 0 ? parts.join(" ") : text;
}

/** The reply of a persona chat; "" adds nothing to the chat. */
export function parsePersonaResponse(answer: string): string {
  const text = withoutFence(
    cleanModelOutput(answer)
      .replace(/<start_of_turn>\n?/gi, "")
      .replace(/<end_of_turn>/gi, "")
      .replace(/<\/?(?:bos|eos)>/gi, "")
      .trim(),
  );
  try {
    const parsed: unknown = JSON.parse(text);
    const response = parsed && typeof parsed === "object" ? (parsed as { response?: unknown }).response : undefined;
    // The model answered in its shape: an empty reply is no reply, not the JSON as text.
    if (typeof response === "string") return response.trim();
  } catch {
    // not JSON as a whole: look for the field
  }
  const field = /"response"\s*:\s*("(?:[^"\\]|\\.)*")/i.exec(text);
  if (field) {
    try {
      const reply = (JSON.parse(field[1] ?? '""') as string).trim();
      if (reply) return reply;
    } catch {
      // a broken escape: fall back to the text
    }
  }
  return text.replace(/^(?:final\s+)?response\s*:\s*/i, "").trim();
}
