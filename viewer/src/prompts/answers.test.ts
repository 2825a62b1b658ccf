// A finished answer as the conversation keeps it, shows it and speaks it.
import { describe, expect, it } from "vitest";
import { answerToSpeech, parseAnswerCard, parsePersonaResponse, splitAnswerText, tidyAnswer } from "./answers";

const FENCE = "```";

describe("tidyAnswer", () => {
  it.each([
    ["plain text stays", "Apply direct pressure.", "Apply direct pressure."],
    ["thought markers are normalised", "<UNUSED94>\nthought hmm<unused95>Apply", "<thought> hmm</thought>Apply"],
    [
      "a fenced box list is removed",
      `Findings below.\n${FENCE}json\n[{"box_2d":[1,2,3,4],"label":"x"}]\n${FENCE}\nDone.`,
      "Findings below.\n\nDone.",
    ],
    ["a fenced block without boxes stays", `${FENCE}\n[1,2]\n${FENCE}`, `${FENCE}\n[1,2]\n${FENCE}`],
    ["an unfenced box list is cut to the end", 'Look here [ {"box_2d": [0,0,5,5]}, {"box_2d"', "Look here"],
    ["an odd fence is cut at the last one", `Answer\n${FENCE}json\n{"a":1}\n${FENCE}\nMore ${FENCE}tail`, `Answer\n${FENCE}json\n{"a":1}\n${FENCE}\nMore`],
    ["the final-answer remark and what follows", "Give TXA.\n\nThis is the final answer. It is good.", "Give TXA."],
    ["no further text", "Pack the wound.\nNo further text is required.\nOk", "Pack the wound."],
    ["format remark in any case", "Elevate.\nTHIS IS THE CORRECT FORMAT for you", "Elevate."],
    ["the model announcing itself", "Splint it.\nI will provide the final answer now", "Splint it."],
    ["self-praise of the reading", "Keep warm.\nThe analysis is concise and good.", "Keep warm."],
    ["a review of the above", "Check airway.\n\nReview the above answer for errors", "Check airway."],
    ["now critique", "Give oxygen.\nNow critique this.", "Give oxygen."],
    ["let me assess", "Monitor.\nLet me assess my answer", "Monitor."],
    ["numbered critique", "Reassess in 5 min.\nCritique 1: too short", "Reassess in 5 min."],
    ["an unrelated use of the words stays", "The format is fine; review vitals.", "The format is fine; review vitals."],
    ["a repeated image report is cut", "Image type: CT\nFindings: none obvious\nImage type: CT\nFindings: again", "Image type: CT\nFindings: none obvious"],
    [
      "a whole card after preamble is taken alone, without its closing fence",
      `Here you go:\n${FENCE}json\n{"bottom_line":"Stop bleeding","actions":["Pack"]}\n${FENCE}`,
      '{"bottom_line":"Stop bleeding","actions":["Pack"]}',
    ],
    ["a broken card after preamble leaves the text", 'Here: {"bottom_line":"Stop', 'Here: {"bottom_line":"Stop'],
    ["a card at the start stays as it is", ' {"actions":["A"]} ', '{"actions":["A"]}'],
  ])("%s", (_case, answer, kept) => {
    expect(tidyAnswer(answer)).toBe(kept);
  });
});

describe("parseAnswerCard", () => {
  it.each([
    ["a whole card", '{"bottom_line":"Apply pressure","actions":["Pack","Elevate"],"uncertainty":null}', { bottom_line: "Apply pressure", actions: ["Pack", "Elevate"], uncertainty: null }],
    ["fenced, first element of an array", `${FENCE}json\n[{"image_type":"X-ray","urgent_flag":true},{"image_type":"CT"}]\n${FENCE}`, { image_type: "X-ray", urgent_flag: true }],
    ["keys outside the contract are not part of the card", '{"bottom_line":"B","extra":1}', { bottom_line: "B" }],
    ["bounds are never checked", '{"actions":["1","2","3","4","5","6","7"]}', { actions: ["1", "2", "3", "4", "5", "6", "7"] }],
    ["cut inside actions: the complete items only", '{"bottom_line":"Apply pressure","actions":["Pack wound","Elev', { bottom_line: "Apply pressure", actions: ["Pack wound"] }],
    [
      "cut later: strings, flags and lists found, a later value replaces an earlier one",
      '{"image_type":"CT","visible_findings":["A", "", "B"],"urgent_flag":false,"image_type":"MRI","limitations":["single',
      { image_type: "MRI", visible_findings: ["A", "B"], urgent_flag: false },
    ],
    ["escapes other than quotes are decoded", '{"bottom_line":"line\\nbreak","actions":[', { bottom_line: "line\nbreak" }],
  ])("%s", (_case, answer, card) => {
    expect(parseAnswerCard(answer)).toEqual(card);
  });

  it.each([
    ["prose", "Apply pressure and pack the wound."],
    ["JSON without a card key", '{"response":"hi"}'],
    ["a card key not at the start", 'Answer: {"bottom_line":"x"}'],
    ["every field null or empty", '{"bottom_line":"","actions":[],"uncertainty":null,"escalate":null,"urgent_flag":false}'],
    ["a cut card with no whole value", '{"bottom_line":"Appl'],
    ["an array of texts", '["bottom_line"]'],
  ])("no card: %s", (_case, answer) => {
    expect(parseAnswerCard(answer)).toBeNull();
  });
});

describe("splitAnswerText", () => {
  it.each([
    ["plain prose", "Apply pressure.", { answer: "Apply pressure.", critique: "" }],
    ["turn markup is removed", "<start_of_turn>model\nASSISTANT: Give <bos>TXA[speak]<end_of_turn></eos>[/SPEAK]", { answer: "Give TXA", critique: "" }],
    ["query and system lines go, context and unused markers too", "SYSTEM: rules\nQuery: q\n<context>x</context>Keep<unused12> this", { answer: "Keep this", critique: "" }],
    ["a boxed answer is unwrapped, an unfinished one dropped", "Dose is $\\boxed{15 mg/kg}$ then \\boxed{unfin", { answer: "Dose is 15 mg/kg then", critique: "" }],
    ["reasoning before Response:", "I think about it.\nResponse: Splint the leg.", { answer: "Splint the leg.", critique: "" }],
    ["think and thought sections", "<think>a</think>Pack <unused94>thought b<unused95>it", { answer: "Pack it", critique: "" }],
    ["an unclosed thought runs to the end", "Answer first <thought>and then musing", { answer: "Answer first", critique: "" }],
    ["a leading thought word up to the numbered list", "thought\nLet me see.\n1. Pack\n2. Elevate", { answer: "1. Pack\n2. Elevate", critique: "" }],
    ["a leading thought word without a list", "Thinking it through", { answer: "Thinking it through", critique: "" }],
    ["a leading think word alone is removed", "think Apply ice", { answer: "Apply ice", critique: "" }],
    ["final answer label", "Considering options.\nFinal Answer: The final answer is Elevate the limb.", { answer: "Elevate the limb.", critique: "" }],
    ["final assessment with a blank", "notes\nFinal Assessment stable for transfer", { answer: "stable for transfer", critique: "" }],
    ["critique after the answer", "Apply a tourniquet.\nCritique 2: could mention time\nmore", { answer: "Apply a tourniquet.", critique: "could mention time\nmore" }],
    ["self assessment spellings", "Answer.\nSelf-assessment: fine", { answer: "Answer.", critique: "fine" }],
    ["quality check", "Answer.\n  Quality check : ok", { answer: "Answer.", critique: "ok" }],
    ["a critique label on the first line is the answer", "Review: the wound", { answer: "Review: the wound", critique: "" }],
  ])("%s", (_case, kept, split) => {
    expect(splitAnswerText(kept)).toEqual(split);
  });
});

describe("answerToSpeech", () => {
  it.each([
    [
      "a bottom line and two actions; null fields say nothing",
      '{"bottom_line":"Apply pressure","actions":["Pack wound","Elevate"],"uncertainty":null,"escalate":null}',
      "Bottom Line: Apply pressure. Actions: Pack wound. Elevate.",
    ],
    [
      "every kind in card-key order, urgent first where it stands",
      `${FENCE}json\n[{"urgent_flag":true,"clinical_impression":"Possible bleed","image_type":"CT","limitations":[],"watch_for":["GCS drop"],"escalate":"  "}]\n${FENCE}`,
      "Image Type: CT. Clinical Impression: Possible bleed. Watch For: GCS drop. This case is flagged as urgent.",
    ],
    ["thoughts are dropped before the card is read", '<unused94>thinking x<unused95>{"problem_summary":"Shock"}', "Problem Summary: Shock."],
    ["prose is spoken unchanged", "Apply pressure.", "Apply pressure."],
    ["a broken card is spoken as it is", '{"bottom_line":"Apply', '{"bottom_line":"Apply'],
    ["a card with nothing to say is spoken as it is", '{"bottom_line":"","urgent_flag":false}', '{"bottom_line":"","urgent_flag":false}'],
  ])("%s", (_case, kept, spoken) => {
    expect(answerToSpeech(kept)).toBe(spoken);
  });
});

describe("parsePersonaResponse", () => {
  it.each([
    ["the shape", '{"response":"  I am here with you. "}', "I am here with you."],
    ["fenced, with turn markers", `<start_of_turn>\n${FENCE}json\n{"response":"A helper can come now."}\n${FENCE}<end_of_turn><eos>`, "A helper can come now."],
    ["an empty reply adds nothing", '{"response":""}', ""],
    ["the field inside other text, escapes decoded", 'Sure! {"Response": "Breathe \\"slowly\\"\\nwith me", "x":', 'Breathe "slowly"\nwith me'],
    ["a labelled reply", "Final response: Let's breathe together.", "Let's breathe together."],
    ["plain text", "You are safe here.", "You are safe here."],
    ["reasoning is removed", "<unused94>thought the child is scared<unused95>I'm here with you.", "I'm here with you."],
    ["only reasoning", "<think>hmm", ""],
  ])("%s", (_case, answer, reply) => {
    expect(parsePersonaResponse(answer)).toBe(reply);
  });
});
