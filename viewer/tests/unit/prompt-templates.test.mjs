// @vitest-environment node
// The instruction texts and contracts are what the model reads: pinned to the bytes they were
// written with, so an editor's trim, re-wrap or line-ending change shows up here.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { fieldCaveatsSuffix, jsonOnlySuffix, outputSchemas, promptTemplates } from "../../src/prompts/templates.ts";

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const file = (path) => readFileSync(new URL(path, new URL("../../src/prompts/", import.meta.url)));

const TEMPLATES = [
  ["CHILD_UNDER_12", 1037, "82a335bc92d952ce3eea6916d14465a56bb985c42aea8372e9a4b1e7a58e4f88"],
  ["ADULT", 956, "0566a025fb8143c8ff312e1ce82d18ecd5ef3941dc5d87cd36cd88f9a3d685d5"],
  ["MEDICAL_PROFESSIONAL", 1038, "f6ddb0cb8a6adc5bb416351d323c9ce6cb4f8691d2e2bf1458e894c4f881c458"],
  ["TRIAGE_TEXT_QUICK", 1084, "c14df6af541ad6e545074e9c43c4a68f69f5002beac2707eb97c5801aff8c4de"],
  ["TRIAGE_TEXT_DEEP", 1150, "4e4efe45332fd58015ac143e8b4c8d5e02ddc6511bb1a73ac25c15b81071e3a4"],
  ["TRIAGE_VISION_QUICK", 1118, "82576b63edba79eda7372eff1e1ba5ded80e22fca58b5662d61ee7819996a857"],
  ["TRIAGE_VISION_DEEP", 833, "cde04e1b9cd4e86532c7718e3de0e05a08007beac04e1b02230f1ece21b24ffb"],
];

const CONTRACTS = [
  ["TRIAGE_TEXT_QUICK", "aec0924e94d1ce785feea0ab8ac486d04ecb4e46560286ce2300b04bdfe00b1a"],
  ["TRIAGE_TEXT_DEEP", "9c290752a53cc3383d6e3c2274e3ef7c5390ab7bfe136024d9cd4baed66e598e"],
  ["TRIAGE_VISION_QUICK", "7efa2a2853c1a35b05d7f7c97bfd4359275b5393b4885d476a560ebb92d9afcd"],
  ["TRIAGE_VISION_DEEP", "83c83556cdb431941f668983a9791bd4e8f45db28b358c2dd39d596695fa16d6"],
];

describe("templates", () => {
  it.each(TEMPLATES)("%s is the pinned text, in the file and as imported", (key, bytes, digest) => {
    const onDisk = file(`./templates/${key}.txt`);
    expect([onDisk.length, sha256(onDisk)]).toEqual([bytes, digest]);
    expect(sha256(promptTemplates[key])).toBe(digest);
    expect(onDisk.includes("\r")).toBe(false);
  });

  it("the persona texts end with the JSON-only line and one line break, the triage texts without one", () => {
    for (const key of ["CHILD_UNDER_12", "ADULT", "MEDICAL_PROFESSIONAL"]) {
      expect(promptTemplates[key].endsWith(jsonOnlySuffix + "\n")).toBe(true);
    }
    for (const key of ["TRIAGE_TEXT_QUICK", "TRIAGE_TEXT_DEEP"]) {
      expect(promptTemplates[key].endsWith(fieldCaveatsSuffix)).toBe(true);
    }
    expect(promptTemplates.TRIAGE_VISION_DEEP.endsWith('formal assessment are required."')).toBe(true);
    expect(promptTemplates.TRIAGE_VISION_QUICK.endsWith("urgent escalation is warranted.")).toBe(true);
  });

  it("every template line is kept as written: no trailing blanks, the blank lines where they were", () => {
    expect(promptTemplates.TRIAGE_TEXT_QUICK.split("\n").slice(0, 4)).toEqual([
      "You are field medical decision support for trained personnel in austere conditions.",
      "",
      "Return JSON only.",
      "",
    ]);
    for (const text of Object.values(promptTemplates)) expect(/[ \t]\n/.test(text)).toBe(false);
  });
});

// property -> [type, minItems, maxItems] as each contract declares it
const BOUNDS = {
  TRIAGE_TEXT_QUICK: {
    bottom_line: ["string"],
    actions: ["array", 1, 5],
    uncertainty: [["string", "null"]],
    escalate: [["string", "null"]],
  },
  TRIAGE_TEXT_DEEP: {
    problem_summary: ["string"],
    key_risks: ["array", 1, 3],
    actions: ["array", 2, 6],
    watch_for: ["array", 0, 4],
    escalate: [["string", "null"]],
  },
  TRIAGE_VISION_QUICK: {
    image_type: ["string"],
    visible_findings: ["array", 1, 3],
    limitations: ["array", 2, 5],
    clinical_impression: ["string"],
    urgent_flag: ["boolean"],
  },
  TRIAGE_VISION_DEEP: {
    image_type: ["string"],
    visible_findings: ["array", 1, 3],
    cannot_exclude: ["array", 2, 5],
    limitations: ["array", 2, 5],
    clinical_impression: ["string"],
    urgent_flag: ["boolean"],
  },
};

describe("output contracts", () => {
  it.each(CONTRACTS)("%s is the pinned compact JSON with the declared bounds", (key, digest) => {
    const onDisk = file(`./contracts/${key}.json`).toString("utf8");
    expect([sha256(onDisk), sha256(outputSchemas[key])]).toEqual([digest, digest]);
    const schema = JSON.parse(onDisk);
    expect(JSON.stringify(schema)).toBe(onDisk);
    expect([schema.type, schema.additionalProperties]).toEqual(["object", false]);
    const expected = BOUNDS[key];
    expect(schema.required).toEqual(Object.keys(expected));
    expect(Object.keys(schema.properties)).toEqual(Object.keys(expected));
    for (const [name, [type, min, max]] of Object.entries(expected)) {
      const property = schema.properties[name];
      expect([name, property.type, property.minItems, property.maxItems]).toEqual([name, type, min, max]);
      if (type === "array") expect(property.items).toEqual({ type: "string" });
    }
  });
});
