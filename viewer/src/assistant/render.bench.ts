// Rendering the longest answer the panel asks for (2,048 tokens of markdown with a table and
// steps) and its word reveal; with a plain-string baseline measured in the same run.
// `npx vitest bench --run src/assistant`; figures, never limits.
import { bench, describe } from "vitest";
import { renderAnswerHtml, revealWords } from "./renderAnswer";

const lines: string[] = ["## Assessment", "**Plan**: control the bleeding", "| Drug | Dose | Route |", "|---|---|---|"];
for (let i = 0; i < 20; i++) lines.push(`| TXA ${i} | 1 g | IV |`);
for (let i = 1; lines.join(" ").split(/\s+/).length < 1500; i++) {
  lines.push(`${i}. Apply **direct** pressure to the wound, then *pack* it with \`gauze\` and reassess.`);
  lines.push(`- **Watch**: signs of shock after step ${i}`);
  lines.push(`- recheck the airway and breathing`);
}
const answer = lines.join("\n");
const html = renderAnswerHtml(answer);

describe("a 2,048-token answer", () => {
  bench("baseline: split and join its words", () => {
    answer.split(/\s+/).join(" ");
  });
  bench("render to sanitised HTML", () => {
    renderAnswerHtml(answer);
  });
  bench("word reveal of the rendered HTML", () => {
    revealWords(html);
  });
  bench("render and reveal, as a finished answer", () => {
    revealWords(renderAnswerHtml(answer));
  });
});
