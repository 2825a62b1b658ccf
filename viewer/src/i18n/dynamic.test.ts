import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const translateBatch = vi.fn();
vi.mock("../bridge", () => ({
  translateBatch: (...args: unknown[]) => translateBatch(...args),
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

const dynamic = await import("./dynamic");

beforeEach(() => {
  translateBatch.mockReset();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

/** Answers the batches in turn: an array of translations, an Error to throw, or a raw answer. */
function answers(...steps: unknown[]) {
  for (const step of steps) {
    if (step instanceof Error) translateBatch.mockRejectedValueOnce(step);
    else if (Array.isArray(step)) translateBatch.mockResolvedValueOnce({ translations: step });
    else translateBatch.mockResolvedValueOnce(step);
  }
}

describe("translateBatchWithRetry", () => {
  it("waits 500 ms and then 1500 ms between attempts", async () => {
    vi.useFakeTimers();
    answers(new Error("down"), { error: "NLLB batch translation failed: busy" }, ["Hallo"]);
    const result = dynamic.translateBatchWithRetry(["Hello"], "en", "de");
    await vi.advanceTimersByTimeAsync(499);
    expect(translateBatch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(translateBatch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1499);
    expect(translateBatch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toEqual(["Hallo"]);
    expect(vi.mocked(console.warn).mock.calls).toEqual([
      ["[i18nDynamic] NLLB batch attempt 1 failed, retrying in 500ms..."],
      ["[i18nDynamic] NLLB batch attempt 2 failed, retrying in 1500ms..."],
    ]);
  });

  it("after three failures returns the input unchanged", async () => {
    vi.useFakeTimers();
    answers(new Error("a"), new Error("b"), new Error("c"));
    const result = dynamic.translateBatchWithRetry(["one", "two"], "en", "so");
    await vi.advanceTimersByTimeAsync(2000);
    await expect(result).resolves.toEqual(["one", "two"]);
    expect(translateBatch).toHaveBeenCalledTimes(3);
    expect(console.warn).toHaveBeenLastCalledWith("[i18nDynamic] NLLB batch failed after 3 attempts (en→so):", "c");
  });

  it("an answer with the wrong number of translations counts as a failure", async () => {
    vi.useFakeTimers();
    answers(["only one"], ["eins", "zwei"]);
    const result = dynamic.translateBatchWithRetry(["one", "two"], "en", "de");
    await vi.advanceTimersByTimeAsync(500);
    await expect(result).resolves.toEqual(["eins", "zwei"]);
  });
});

describe("toEnglish", () => {
  it.each([
    { text: "   ", code: "de" },
    { text: "Hello", code: "en" },
  ])("returns $text unchanged for $code without calling the model", async ({ text, code }) => {
    await expect(dynamic.toEnglish(text, code)).resolves.toEqual({ english: text, original: text });
    expect(translateBatch).not.toHaveBeenCalled();
  });

  it("translates other text into English", async () => {
    answers(["Wound on the left arm"]);
    await expect(dynamic.toEnglish("Wunde am linken Arm", "de")).resolves.toEqual({
      english: "Wound on the left arm",
      original: "Wunde am linken Arm",
    });
    expect(translateBatch).toHaveBeenCalledWith(["Wunde am linken Arm"], "de", "en");
  });
});

describe("the per-patient cache", () => {
  it("translates only distinct, non-blank texts not yet cached, in one batch", async () => {
    answers(["Hallo", "Welt"], ["Neu"]);
    expect(dynamic.hasTranslations("P1")).toBe(false);
    await dynamic.prepareTranslations(["Hello", "World", "Hello", " ", ""], "P1", "de");
    await dynamic.prepareTranslations(["World", "New"], "P1", "de");
    expect(translateBatch.mock.calls).toEqual([
      [["Hello", "World"], "en", "de"],
      [["New"], "en", "de"],
    ]);
    expect(["Hello", "World", "New", "Other"].map((t) => dynamic.translatedText("P1", "de", t))).toEqual([
      "Hallo",
      "Welt",
      "Neu",
      "Other",
    ]);
    expect(dynamic.translatedText("P1", "en", "Hello")).toBe("Hello");
    expect(dynamic.hasTranslations("P1")).toBe(true);
    dynamic.dropTranslations("P1");
    expect(dynamic.hasTranslations("P1")).toBe(false);
    expect(dynamic.translatedText("P1", "de", "Hello")).toBe("Hello");
  });

  it("English only fills the English entry", async () => {
    await dynamic.prepareTranslations(["Hello"], "P2", "en");
    await dynamic.prepareTranslations(["Bye"], "P2");
    expect(translateBatch).not.toHaveBeenCalled();
    expect(dynamic.hasTranslations("P2")).toBe(true);
  });

  it("a batch that fails caches nothing, so the next preparation asks again", async () => {
    vi.useFakeTimers();
    answers(new Error("a"), new Error("b"), new Error("c"), ["Hallo"]);
    const first = dynamic.prepareTranslations(["Hello"], "P3", "de");
    await vi.advanceTimersByTimeAsync(2000);
    await first;
    expect(dynamic.translatedText("P3", "de", "Hello")).toBe("Hello");
    await dynamic.prepareTranslations(["Hello"], "P3", "de");
    expect(dynamic.translatedText("P3", "de", "Hello")).toBe("Hallo");
    expect(translateBatch).toHaveBeenCalledTimes(4);
  });
});
