// The thought markers of a streamed answer normalised piece by piece: the same text as
// normalising the whole, wherever the pieces split a marker.
import { describe, expect, it } from "vitest";
import { ThoughtTagStream } from "./thoughts";

describe("ThoughtTagStream", () => {
  it.each<[string, string[], string]>([
    ["a marker split inside its name", ["<unu", "sed94>plan<unus", "ed95>Answer"], "<thought>plan</thought>Answer"],
    ["the word behind an opening marker in the next piece", ["<unused94>", "  ", "thought", " plan<unused95>ok"], "<thought> plan</thought>ok"],
    ["a word that only starts like the marker's", ["<unused94> thought", "ful note"], "<thought>thoughtful note"],
    ["thinking split in two", ["<UNUSED94>think", "ing step"], "<thought> step"],
    ["a lone < that is no marker", ["a <", "b and <u", "x"], "a <b and <ux"],
    ["no markers at all", ["Pack ", "the ", "wound"], "Pack the wound"],
  ])("%s", (_, pieces, expected) => {
    const stream = new ThoughtTagStream();
    for (const piece of pieces) stream.push(piece);
    expect(stream.text).toBe(expected);
  });

  it("shows a marker still open at the end as the tag it is so far", () => {
    const stream = new ThoughtTagStream();
    stream.push("text <unused94>");
    expect(stream.text).toBe("text <thought>");
    stream.push(" thought more");
    expect(stream.text).toBe("text <thought> more");
  });
});
