// Reasoning markers while an answer streams and after it has finished.
import { describe, expect, it } from "vitest";
import { cleanModelOutput, normalizeThoughtTags, visibleAnswerText } from "./thoughts";

describe("normalizeThoughtTags", () => {
  it.each([
    ["<unused94>thinking about it<unused95> Apply", "<thought> about it</thought> Apply"],
    ["<UNUSED94>  Thought\nplan<Unused95>", "<thought>\nplan</thought>"],
    ["<unused94>thoughtful<unused95>", "<thought>thoughtful</thought>"],
    ["no markers", "no markers"],
  ])("%j", (text, normal) => {
    expect(normalizeThoughtTags(text)).toBe(normal);
  });
});

describe("visibleAnswerText", () => {
  it.each([
    ["<unused94>thinking about it", ""],
    ["<unused94>thinking about it<unused95>", ""],
    ["<unused94>thinking about it<unused95> Apply", "Apply"],
    ["<think>a</think> one <thought>b</thought>\n two", "two"],
    ["<think>open", ""],
    ["Just an answer", "Just an answer"],
    ["stray close</thought>  tail", "tail"],
  ])("%j shows %j", (text, visible) => {
    expect(visibleAnswerText(text)).toBe(visible);
  });
});

describe("cleanModelOutput", () => {
  it.each([
    ["plain", "  Apply pressure.  ", "Apply pressure."],
    ["context and thought sections, either name closing either", "<context>ward data</context><think>a</thought>Give TXA<thought>b</think>.", "Give TXA."],
    ["an unclosed section runs to the end", "Pack it. <unused94>thinking more and more", "Pack it."],
    ["only a thought section", "<unused94>thinking only", ""],
    ["what follows Response:", "reasoning here RESPONSE: Elevate the leg.", "Elevate the leg."],
    ["final answer line", "I weighed it.\n  Final Answer: The final answer is Splint.", "Splint."],
    ["final assessment without colon", "x\nFinal Assessment stable", "stable"],
    ["a leading thought word leaves nothing", "thought: the patient is", ""],
    ["a leading think word", "Think about shock first", ""],
    ["a word beginning with think is an answer", "Thinner dressing is fine", "Thinner dressing is fine"],
    ["critique on a later line is cut", "Give fluids.\nSelf evaluation: good\nmore", "Give fluids."],
    ["numbered critique", "Give fluids.\n Critique 3: ok", "Give fluids."],
    ["review label", "Give fluids.\nReview: fine", "Give fluids."],
    ["a label on the first line stays", "Review: wound looks clean", "Review: wound looks clean"],
    ["a label without colon stays", "Give fluids.\nReview later", "Give fluids.\nReview later"],
  ])("%s", (_case, text, clean) => {
    expect(cleanModelOutput(text)).toBe(clean);
  });
});
