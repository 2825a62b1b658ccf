// What the client does per streamed token and once per finished answer, at the longest answer
// the panel asks for (2,048 tokens). `npx vitest bench --run src/llm`; figures, never limits.
import { bench, describe } from "vitest";
import { parseAnswerCard, splitAnswerText, tidyAnswer } from "../prompts/answers";
import { normalizeThoughtTags, visibleAnswerText } from "./thoughts";

const TOKENS = 2048;
const WORDS = [" Apply", " direct", " pressure", " to", " the", " wound", ",", " then", " pack", " it", "."];

// A stream as the model sends it: a thought section, then the answer.
const stream: { request_id: string; token: string }[] = [];
stream.push({ request_id: "triage-1-a", token: "<unused94>" }, { request_id: "triage-1-a", token: "thought" });
for (let i = 2; i < 400; i++) stream.push({ request_id: "triage-1-a", token: WORDS[i % WORDS.length]! });
stream.push({ request_id: "triage-1-a", token: "<unused95>" });
while (stream.length < TOKENS) stream.push({ request_id: "triage-1-a", token: WORDS[stream.length % WORDS.length]! });

const accumulated = stream.map((e) => e.token).join("");

const actions = Array.from({ length: 340 }, (_, i) => `"Step ${i}: reassess the airway"`).join(",");
const card = `Here is the card:\n\`\`\`json\n{"bottom_line":"Control the bleeding now","actions":[${actions}],"uncertainty":null,"escalate":"Evacuate if shock persists"}\n\`\`\``;
// as the kept answer holds it when the token limit struck inside `actions`
const cutCard = `{"bottom_line":"Control the bleeding now","actions":[${actions}`.slice(0, -12);
const prose = accumulated + "\nFinal Answer: Apply pressure.\nCritique 1: fine";

describe("per token, 2,048 tokens", () => {
  bench("filter, accumulate, normalise and show the whole accumulation, per stream", () => {
    let text = "";
    let shown = "";
    for (const event of stream) {
      if (event.request_id !== "triage-1-a" || event.token === "") continue;
      text += event.token;
      shown = visibleAnswerText(normalizeThoughtTags(text));
    }
    if (shown.length === 0) throw new Error("nothing shown");
  });
  bench("the last token alone (the whole accumulation)", () => {
    visibleAnswerText(normalizeThoughtTags(accumulated));
  });
});

describe("once per answer, 2,048 tokens", () => {
  bench("tidyAnswer of a fenced card", () => {
    tidyAnswer(card);
  });
  bench("tidyAnswer of prose", () => {
    tidyAnswer(prose);
  });
  bench("parseAnswerCard of a whole card", () => {
    parseAnswerCard(tidyAnswer(card));
  });
  bench("parseAnswerCard of a card cut off by the token limit", () => {
    parseAnswerCard(cutCard);
  });
  bench("splitAnswerText of prose", () => {
    splitAnswerText(prose);
  });
});
