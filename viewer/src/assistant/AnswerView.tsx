// One assistant answer on screen: the contract card when the answer is one, else the prose
// through the sanitised renderer, with the word reveal for a just-finished answer and the
// model's self-critique folded away as plain text.
import { useMemo } from "react";
import { parseAnswerCard, splitAnswerText } from "../prompts/answers";
import type { AnswerCard } from "../prompts/answers";
import { renderAnswerHtml, revealWords } from "./renderAnswer";

const LIST_BOXES = [
  ["visible_findings", "🔍 Visible Findings"],
  ["key_risks", "⚠ Key Risks"],
  ["cannot_exclude", "❌ Cannot Exclude"],
  ["actions", "▶ Actions"],
  ["watch_for", "👁 Watch For"],
  ["limitations", "⚠ Limitations"],
] as const;
const TEXT_BOXES = [
  ["clinical_impression", "📋 Clinical Impression"],
  ["uncertainty", "❓ Uncertainty"],
  ["escalate", "🚨 Escalate"],
] as const;

const textOf = (value: unknown) => (typeof value === "string" ? value.trim() : "");
const listOf = (value: unknown) =>
  Array.isArray(value) ? value.map((item) => (typeof item === "string" ? item : JSON.stringify(item))).filter((item) => item.trim()) : [];

function heading(card: AnswerCard): string {
  const image = textOf(card.image_type);
  if (image) return "📷 " + image;
  return textOf(card.bottom_line) || textOf(card.problem_summary);
}

function cardHasContent(card: AnswerCard): boolean {
  return (
    heading(card) !== "" ||
    LIST_BOXES.some(([key]) => listOf(card[key]).length > 0) ||
    TEXT_BOXES.some(([key]) => textOf(card[key]) !== "") ||
    card.urgent_flag === true
  );
}

function CardView({ card }: { card: AnswerCard }) {
  const title = heading(card);
  return (
    <div className="triage-card">
      {title && <div className="triage-card-heading">{title}</div>}
      {LIST_BOXES.map(([key, label]) => {
        const items = listOf(card[key]);
        if (items.length === 0) return null;
        return (
          <div key={key} className={"triage-card-box triage-card-" + key}>
            <div className="triage-card-title">{label}</div>
            {items.map((item, i) => (
              <div key={i} className="triage-card-item">
                {"• " + item}
              </div>
            ))}
          </div>
        );
      })}
      {TEXT_BOXES.map(([key, label]) => {
        const text = textOf(card[key]);
        if (!text) return null;
        return (
          <div key={key} className={"triage-card-box triage-card-" + key}>
            <div className="triage-card-title">{label}</div>
            <div className="triage-card-text">{text}</div>
          </div>
        );
      })}
      {card.urgent_flag === true && <div className="triage-urgent">🚨 URGENT — Immediate escalation recommended</div>}
    </div>
  );
}

/**
 * `streaming`: the answer is still arriving and is redrawn every frame, so prose is shown as
 * plain text (a card still as a card); the formatted, sanitised render is made once it is
 * complete.
 */
export function AnswerView({ text, reveal = false, streaming = false }: { text: string; reveal?: boolean; streaming?: boolean }) {
  const view = useMemo(() => {
    const card = parseAnswerCard(text);
    if (card && cardHasContent(card)) return { card, html: "", critique: "" };
    if (streaming) return { card: null, html: null, critique: "" };
    const { answer, critique } = splitAnswerText(text);
    const html = renderAnswerHtml(answer);
    return { card: null, html: reveal ? revealWords(html) : html, critique };
  }, [text, reveal, streaming]);
  if (view.card) return <CardView card={view.card} />;
  if (view.html === null) {
    return (
      <div className="triage-md-content triage-streaming-text" style={{ whiteSpace: "pre-wrap" }}>
        {text}
      </div>
    );
  }
  return (
    <>
      <div className="triage-md-content" dangerouslySetInnerHTML={{ __html: view.html }} />
      {view.critique && (
        <details className="triage-critique-bubble">
          <summary>
            {"🔍"}
            {" Model Critique"}
          </summary>
          <div className="triage-critique-content">{view.critique}</div>
        </details>
      )}
    </>
  );
}
