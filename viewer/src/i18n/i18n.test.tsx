import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json } from "../testing/fakeBackend";
import { LanguageProvider, lookup, useLanguage, type LanguageValue, type LookupArg } from "./LanguageProvider";
import { LANGUAGES, optionLabel, selectorOrder, wizardOrder } from "./languages";
import { useBroadcastLanguages } from "./broadcast";

const EN = { "app.title": "KIVO Fieldkit", "app.search.no_results": "No results for {query}", "nutrition.title": "Nutrition" };

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  cleanup();
});

describe("lookup", () => {
  const current = { a: "Eins", empty: "", p: "{n} of {n} for {name}" };
  const base = { a: "One", b: "Two", empty: "Empty in English" };
  it.each<{ key: string; arg: LookupArg; text: string; why: string }>([
    { key: "a", arg: undefined, text: "Eins", why: "the current language first" },
    { key: "b", arg: "fallback", text: "Two", why: "then English" },
    { key: "empty", arg: undefined, text: "Empty in English", why: "an empty text counts as missing" },
    { key: "c", arg: "Fallback", text: "Fallback", why: "then the fallback" },
    { key: "c", arg: "", text: "c", why: "an empty fallback gives the key" },
    { key: "c", arg: undefined, text: "c", why: "else the key itself" },
    { key: "p", arg: { n: 3, name: "Ana" }, text: "3 of 3 for Ana", why: "every occurrence of a placeholder" },
    { key: "c", arg: { n: 1 }, text: "c", why: "placeholder values are no fallback" },
    { key: "p", arg: { name: "<b>" }, text: "{n} of {n} for <b>", why: "values inserted as they are" },
  ])("$why", ({ key, arg, text }) => {
    expect(lookup([current, base], key, arg)).toBe(text);
  });

  it("ignores values that are not text", () => {
    expect(lookup([{ k: 5 as unknown as string }, { k: "five" }], "k")).toBe("five");
  });
});

type Files = Record<string, unknown>;

/** Serves /locales/<code>.json from `files`; a missing file is the index page with 404. */
function serveLocales(files: Files) {
  return fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    const code = /^\/locales\/([^/]+)\.json$/.exec(path)?.[1];
    if (code !== undefined && code in files) return json(files[code]);
    return new Response("<!doctype html>", { status: 404 });
  });
}

function withProvider() {
  let value!: LanguageValue;
  function Probe() {
    value = useLanguage();
    return <span data-testid="title">{value.t("app.title", "fallback")}</span>;
  }
  render(
    <LanguageProvider>
      <Probe />
    </LanguageProvider>,
  );
  return () => value;
}

describe("the language provider", () => {
  it("starts in English, loads the base once and the current file with a cache-buster", async () => {
    const seen = serveLocales({ en: EN });
    const value = withProvider();
    expect(value().loading).toBe(false);
    await screen.findByText("KIVO Fieldkit");
    expect(seen.map((r) => new URL(r.url).pathname + (new URL(r.url).search ? "?v" : ""))).toEqual([
      "/locales/en.json",
      "/locales/en.json?v",
    ]);
    expect(seen[1]?.url).toMatch(/\/locales\/en\.json\?v=\d+$/);
  });

  it("choosing Deutsch fetches its file, stores the code and ends loading when it arrives", async () => {
    const file = deferred<Response>();
    const seen = fakeFetch((r) => (r.url.includes("/de.json") ? file.promise : json(EN)));
    const value = withProvider();
    await screen.findByText("KIVO Fieldkit");
    act(() => value().setLang("de"));
    expect(value().loading).toBe(true);
    expect(localStorage.getItem("kivo-lang")).toBe("de");
    expect(seen.at(-1)?.url).toMatch(/^http:\/\/localhost:3000\/locales\/de\.json\?v=\d+$/);
    // until the file arrives the previous dictionary stays in force
    expect(screen.getByTestId("title").textContent).toBe("KIVO Fieldkit");
    await act(async () => file.resolve(json({ "app.title": "KIVO Feldkit" })));
    expect(screen.getByTestId("title").textContent).toBe("KIVO Feldkit");
    expect(value().lang).toBe("de");
    expect(value().loading).toBe(false);
  });

  it.each([
    { stored: "../../api/session", why: "a path" },
    { stored: "xx", why: "an unknown code" },
    { stored: "DE", why: "another letter case" },
    { stored: "", why: "an empty value" },
  ])("a stored kivo-lang that is $why means English and never becomes a fetch path", async ({ stored }) => {
    localStorage.setItem("kivo-lang", stored);
    const seen = serveLocales({ en: EN });
    const value = withProvider();
    await screen.findByText("KIVO Fieldkit");
    expect(value().lang).toBe("en");
    expect(value().loading).toBe(false);
    expect(seen.every((r) => /^\/locales\/en\.json$/.test(new URL(r.url).pathname))).toBe(true);
  });

  it("a chosen code outside the 42 switches to English and stores that", async () => {
    localStorage.setItem("kivo-lang", "fr");
    const seen = serveLocales({ en: EN, fr: { "app.title": "KIVO Terrain" } });
    const value = withProvider();
    await screen.findByText("KIVO Terrain");
    act(() => value().setLang("../secrets"));
    await screen.findByText("KIVO Fieldkit");
    expect(localStorage.getItem("kivo-lang")).toBe("en");
    expect(seen.some((r) => r.url.includes("secrets"))).toBe(false);
  });

  it("a dictionary arriving for a code no longer current is dropped", async () => {
    const files: Record<string, ReturnType<typeof deferred<Response>>> = { de: deferred(), fr: deferred() };
    fakeFetch((r) => {
      const code = /\/locales\/(\w+)\.json\?/.exec(r.url)?.[1];
      return code && files[code] ? files[code].promise : json(EN);
    });
    const value = withProvider();
    await screen.findByText("KIVO Fieldkit");
    act(() => value().setLang("de"));
    act(() => value().setLang("fr"));
    await act(async () => files.fr!.resolve(json({ "app.title": "KIVO Terrain" })));
    expect(screen.getByTestId("title").textContent).toBe("KIVO Terrain");
    await act(async () => files.de!.resolve(json({ "app.title": "KIVO Feldkit" })));
    expect(screen.getByTestId("title").textContent).toBe("KIVO Terrain");
    expect(value().lang).toBe("fr");
    expect(value().loading).toBe(false);
  });

  it("switching away and straight back keeps the language chosen last", async () => {
    const de = deferred<Response>();
    fakeFetch((r) => (r.url.includes("/de.json") ? de.promise : json(EN)));
    const value = withProvider();
    await screen.findByText("KIVO Fieldkit");
    act(() => {
      value().setLang("de");
      value().setLang("en");
    });
    await act(async () => de.resolve(json({ "app.title": "KIVO Feldkit" })));
    expect(value().lang).toBe("en");
    expect(localStorage.getItem("kivo-lang")).toBe("en");
    expect(screen.getByTestId("title").textContent).toBe("KIVO Fieldkit");
  });

  it("choosing the language already shown does not leave loading on", async () => {
    serveLocales({ en: EN });
    const value = withProvider();
    await screen.findByText("KIVO Fieldkit");
    act(() => value().setLang("en"));
    expect(value().loading).toBe(false);
  });

  it.each([
    { name: "missing (index page, 404)", files: { en: EN } },
    { name: "not an object", files: { en: EN, sw: ["a"] } },
  ])("a stored language whose file is $name ends loading with English texts", async ({ files }) => {
    localStorage.setItem("kivo-lang", "sw");
    serveLocales(files);
    const value = withProvider();
    expect(value().loading).toBe(true);
    await screen.findByText("KIVO Fieldkit");
    await vi.waitFor(() => expect(value().loading).toBe(false));
    expect(value().lang).toBe("sw");
  });

  it("a key only the English file has shows English in another language", async () => {
    localStorage.setItem("kivo-lang", "de");
    serveLocales({ en: EN, de: { "app.title": "KIVO Feldkit" } });
    const value = withProvider();
    await screen.findByText("KIVO Feldkit");
    expect(value().t("nutrition.title")).toBe("Nutrition");
    expect(value().tEn("app.title")).toBe("KIVO Fieldkit");
    expect(value().t("app.search.no_results", { query: "x" })).toBe("No results for x");
  });

  it("a missing English file leaves every text at its fallback or key", async () => {
    serveLocales({});
    const value = withProvider();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    expect(value().t("app.title", "Fallback")).toBe("Fallback");
    expect(value().t("app.title")).toBe("app.title");
  });

  it("outside a provider: English, fallbacks or keys, and a setLang that does nothing", () => {
    const { result } = renderHook(() => useLanguage());
    expect(result.current.lang).toBe("en");
    expect(result.current.loading).toBe(false);
    expect(result.current.t("x.y", "Fallback")).toBe("Fallback");
    expect(result.current.tEn("x.y")).toBe("x.y");
    result.current.setLang("de");
    expect(localStorage.getItem("kivo-lang")).toBeNull();
  });
});

describe("pickers", () => {
  it("has 42 distinct codes", () => {
    expect(new Set(LANGUAGES.map((l) => l.code)).size).toBe(42);
  });

  it("the top bar lists English first, then by code", () => {
    const codes = selectorOrder().map((l) => l.code);
    expect(codes.slice(0, 5)).toEqual(["en", "am", "ar", "bn", "de"]);
    expect(codes.at(-1)).toBe("zu");
  });

  it("the first-run grid lists en, ar, am, then the rest by code", () => {
    expect(wizardOrder().map((l) => l.code).slice(0, 6)).toEqual(["en", "ar", "am", "bn", "de", "es"]);
    expect(wizardOrder()).toHaveLength(42);
  });

  const t = (key: string, fallback: string) => ({ "lang.German": "Allemand", "lang.Hausa": "Hausa" })[key] ?? fallback;
  const byCode = (code: string) => LANGUAGES.find((l) => l.code === code)!;
  it.each([
    { code: "de", current: "fr", label: "Deutsch (Allemand)" },
    { code: "de", current: "de", label: "Deutsch" },
    { code: "ha", current: "fr", label: "Hausa" },
    { code: "fa", current: "fa", label: "فارسی" },
    { code: "fa", current: "en", label: "فارسی (Farsi)" },
  ])("$code while $current is current reads $label", ({ code, current, label }) => {
    expect(optionLabel(byCode(code), current, t)).toBe(label);
  });
});

describe("broadcast languages", () => {
  it.each([
    { stored: null, lang: "en", initial: ["en"] },
    { stored: "[]", lang: "en", initial: ["en"] },
    { stored: "not json", lang: "en", initial: ["en"] },
    { stored: '["de","de","","ar"]', lang: "en", initial: ["de", "ar"] },
  ])("starts from $stored", ({ stored, initial }) => {
    if (stored !== null) localStorage.setItem("kivo-lang-array", stored);
    const { result } = renderHook(() => useBroadcastLanguages());
    expect(result.current.langs).toEqual(initial);
    expect(result.current.AVAILABLE_LANGS[6]).toEqual({ code: "fa", label: "Farsi" });
  });

  it("clearing the set yields English; toggling adds and removes; both are stored", () => {
    const { result } = renderHook(() => useBroadcastLanguages());
    act(() => result.current.setLangs(["fr", "fr", "", "ar"]));
    expect(result.current.langs).toEqual(["fr", "ar"]);
    act(() => result.current.toggleLang("fr"));
    act(() => result.current.toggleLang("so"));
    expect(result.current.langs).toEqual(["ar", "so"]);
    act(() => result.current.setLangs([]));
    expect(result.current.langs).toEqual(["en"]);
    act(() => result.current.toggleLang("en"));
    expect(result.current.langs).toEqual(["en"]);
    expect(localStorage.getItem("kivo-lang-array")).toBe('["en"]');
  });
});
