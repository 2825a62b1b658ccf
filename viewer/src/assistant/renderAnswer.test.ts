// The answer renderer as a table of markdown in and HTML out, the sanitiser's allow-list
// against hostile answers, the word reveal and the persona renderer.
import { describe, expect, it } from "vitest";
import { renderAnswerHtml, renderPersonaHtml, revealWords } from "./renderAnswer";

describe("renderAnswerHtml", () => {
  const cases: [string, string, string][] = [
    ["plain text", "Apply pressure", "Apply pressure"],
    ["line breaks", "one\ntwo", "one<br>two"],
    ["heading levels", "# A\n#### D", '<h1 class="triage-h1">A</h1>\n<h4 class="triage-h4">D</h4>'],
    ["rule", "a\n---\nb", 'a\n<hr class="triage-hr"><br>b'],
    ["quotation", "> keep warm", '<blockquote class="triage-bq">keep warm</blockquote>'],
    [
      "label card, not a bullet",
      "- **Dose**: 1 g",
      '<div class="triage-label-card"><span class="triage-label-tag">Dose</span><span class="triage-label-body">1 g</span></div>',
    ],
    [
      "section label",
      "**Plan**: now",
      '<br><strong class="triage-section-label">Plan</strong>:<br> now',
    ],
    ["emphasis", "***a*** **b** *c* `d`", '<strong><em>a</em></strong> <strong>b</strong> <em>c</em> <code class="triage-inline-code">d</code>'],
    ["bullets", "- one\n• two", '<div class="triage-bullet">one</div>\n<div class="triage-bullet">two</div>'],
    [
      "inline steps get their own lines",
      "Do this: 1. Pack 2. Press",
      'Do this:\n<div class="triage-step"><span class="triage-step-num">1</span><span class="triage-step-body">Pack</span></div>\n<div class="triage-step"><span class="triage-step-num">2</span><span class="triage-step-body">Press</span></div>',
    ],
    [
      "limitations box",
      "Limitations: no imaging",
      '<div class="triage-limitations"><strong>⚠ Limitations</strong> no imaging</div>',
    ],
    [
      "table with separator and empty cells",
      "| Drug | Dose |\n|---|:--:|\n| TXA | 1 g | |",
      '<table class="triage-table"><thead><tr><th>Drug</th><th>Dose</th></tr></thead><tbody><tr><td>TXA</td><td>1 g</td></tr></tbody></table>',
    ],
    ["one table-like line is no table", "| a |", "| a |"],
    ["code block escapes and keeps its text", "```\n<b>**x**</b>\n```", '<pre class="triage-code">&lt;b&gt;**x**&lt;/b&gt;</pre>'],
  ];
  it.each(cases)("%s", (_name, input, html) => {
    expect(renderAnswerHtml(input)).toBe(html);
  });
});

describe("model markup never becomes page markup", () => {
  const cases: [string, string, string][] = [
    ["image with an event", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ["markdown link", "[x](javascript:alert(1))", "[x](javascript:alert(1))"],
    ["script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["styled element", '<div style="position:fixed" onclick="x()">hi</div>', "&lt;div style=\"position:fixed\" onclick=\"x()\"&gt;hi&lt;/div&gt;"],
    ["markup inside a bullet", "- <a href=x>go</a>", '<div class="triage-bullet">&lt;a href=x&gt;go&lt;/a&gt;</div>'],
    ["markup inside a table", "| <img src=x> | b |\n| c | d |", '<table class="triage-table"><thead><tr><th>&lt;img src=x&gt;</th><th>b</th></tr></thead><tbody><tr><td>c</td><td>d</td></tr></tbody></table>'],
  ];
  it.each(cases)("%s", (_name, input, html) => {
    const out = renderAnswerHtml(input);
    expect(out).toBe(html);
    const host = document.createElement("div");
    host.innerHTML = out;
    expect(host.querySelectorAll("img, a, script, [style], [onerror], [onclick]")).toHaveLength(0);
  });
});

describe("revealWords", () => {
  it("delays each word by 28 ms, at most 1800 ms, across elements", () => {
    const html = revealWords("<strong>Pack wound</strong> now");
    expect(html).toBe(
      '<strong><span class="triage-reveal-word" style="animation-delay: 0ms;">Pack</span> ' +
        '<span class="triage-reveal-word" style="animation-delay: 28ms;">wound</span></strong> ' +
        '<span class="triage-reveal-word" style="animation-delay: 56ms;">now</span>',
    );
    const many = revealWords(Array.from({ length: 70 }, () => "w").join(" "));
    const delays = [...many.matchAll(/animation-delay: (\d+)ms/g)].map((match) => match[1]);
    expect(delays.slice(63, 66)).toEqual(["1764", "1792", "1800"]);
    expect(delays.at(-1)).toBe("1800");
  });
});

describe("renderPersonaHtml", () => {
  const cases: [string, string, string][] = [
    ["reasoning and turn markers go", "<unused94>thought plan<unused95>Hello<end_of_turn>", "Hello"],
    ["light emphasis and breaks", "**Brave** and *kind*\n`ok`", "<strong>Brave</strong> and <em>kind</em><br><code>ok</code>"],
    ["inline items on their own lines", "Try: 1. breathe 2. count", "Try:<br>1. breathe<br>2. count"],
    ["no elements of its own", '<img src=x onerror=alert(1)><a href="javascript:x">y</a>', "&lt;img src=x onerror=alert(1)&gt;&lt;a href=\"javascript:x\"&gt;y&lt;/a&gt;"],
  ];
  it.each(cases)("%s", (_name, input, html) => {
    expect(renderPersonaHtml(input)).toBe(html);
  });
});
