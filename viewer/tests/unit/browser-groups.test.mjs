// @vitest-environment node
import { describe, expect, it } from "vitest";
import { GROUPS, planGroups, suiteFiles } from "../browser/run_groups.mjs";

const files = (...names) => names.map((name) => `tests/browser/${name}`);

describe("the browser suite's groups", () => {
  it("keep each named file in the group that names it, in the order named", () => {
    const planned = planGroups([{ "b.test.mjs": 30, "a.test.mjs": 10 }, { "c.test.mjs": 35 }], files("a.test.mjs", "b.test.mjs", "c.test.mjs"));
    expect(planned).toEqual([
      { files: files("b.test.mjs", "a.test.mjs"), seconds: 40 },
      { files: files("c.test.mjs"), seconds: 35 },
    ]);
  });

  it("put a file named in no group into the group with the fewest seconds", () => {
    const planned = planGroups([{ "a.test.mjs": 50 }, { "b.test.mjs": 20 }, { "c.test.mjs": 40 }], files("a.test.mjs", "b.test.mjs", "c.test.mjs", "new.test.mjs", "sub/deep.test.mjs"));
    expect(planned.map((g) => g.files)).toEqual([files("a.test.mjs"), files("b.test.mjs", "new.test.mjs", "sub/deep.test.mjs"), files("c.test.mjs")]);
  });

  it("refuse a group that names a file the suite no longer has", () => {
    expect(() => planGroups([{ "a.test.mjs": 5, "gone.test.mjs": 9 }], files("a.test.mjs"))).toThrow("named in a group but not in the suite: gone.test.mjs");
  });

  it("drop a group left with no files", () => {
    expect(planGroups([{ "a.test.mjs": 5 }, {}], files("a.test.mjs"))).toEqual([{ files: files("a.test.mjs"), seconds: 5 }]);
  });

  it("run every file in one group when none is named", () => {
    expect(planGroups([], files("a.test.mjs", "b.test.mjs"))).toEqual([{ files: files("a.test.mjs", "b.test.mjs"), seconds: 0 }]);
  });

  it("cover the suite's files, each once, in the groups as they stand", () => {
    const all = suiteFiles();
    expect(all).toContain("tests/browser/smoke.test.mjs");
    const planned = planGroups(GROUPS, all).flatMap((g) => g.files);
    expect(planned.toSorted()).toEqual(all);
  });
});
