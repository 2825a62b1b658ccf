// The persona chat against a scripted model client and speech player: its transcript, the
// voice of each language, the fading and privacy line, and a persona change mid-reply.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import type { InferenceCall, TokenCallback } from "../llm/inference";

const client = vi.hoisted(() => ({
  calls: [] as InferenceCall[],
  script: null as null | ((call: InferenceCall, onToken: TokenCallback) => Promise<void>),
  stops: 0,
  spoken: [] as [string, string, string][],
  speaking: null as null | ((on: boolean) => void),
}));

vi.mock("../llm/inference", async (original) => ({
  ...(await original<typeof import("../llm/inference")>()),
  streamInference: (call: InferenceCall, onToken: TokenCallback) => {
    client.calls.push(call);
    return client.script ? client.script(call, onToken) : Promise.resolve();
  },
  stopInference: async () => {
    client.stops++;
  },
}));

vi.mock("../llm/speech", async () => {
  const { useState } = await import("react");
  return {
    useSpeech: () => {
      const [isSpeaking, setSpeaking] = useState(false);
      client.speaking = setSpeaking;
      return {
        isSpeaking,
        speak: async (text: string, lang = "en", voice = "auto") => {
          client.spoken.push([text, lang, voice]);
        },
        stopSpeak: () => setSpeaking(false),
      };
    },
  };
});

let seen: SeenRequest[];

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(client, { calls: [], script: null, stops: 0, spoken: [] });
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    if (url.pathname.startsWith("/locales/")) return new Response("{}", { status: 404 });
    if (url.pathname === "/api/translate") {
      const body = request.body as { text: string; target: string };
      return json({ translated: body.target.toUpperCase() + ":" + body.text });
    }
    if (url.pathname === "/api/translate/batch") return json({ translations: [] });
    return json({});
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  sessionStorage.clear();
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mount(lang = "en", props: Record<string, unknown> = {}) {
  if (lang !== "en") localStorage.setItem("kivo-lang", lang);
  vi.resetModules();
  const [{ PersonaChat }, { LanguageProvider }] = await Promise.all([import("./PersonaChat"), import("../i18n")]);
  render(
    <LanguageProvider>
      <PersonaChat onClose={() => {}} {...props} />
    </LanguageProvider>,
  );
  await settle();
}

async function say(text: string) {
  fireEvent.change(document.querySelector(".persona-input textarea") as HTMLTextAreaElement, { target: { value: text } });
  fireEvent.click(screen.getByText("↑"));
  await settle();
}

const chat = () => [...document.querySelectorAll(".persona-message")].map((node) => [(node as HTMLElement).dataset.id?.replace(/\d+/, "N"), node.textContent]);

describe("personaTranscript", () => {
  it("carries the last four messages and ends on the assistant's turn", async () => {
    const { personaTranscript } = await import("./PersonaChat");
    const before = [
      { id: "welcome-child", sender: "model" as const, text: "Hi!" },
      { id: "1", sender: "child" as const, text: "a" },
      { id: "1m", sender: "model" as const, text: "b" },
      { id: "privacy-1", sender: "model" as const, text: "🔒 private" },
      { id: "2", sender: "child" as const, text: "c" },
    ];
    expect(personaTranscript(before, "d")).toBe("USER: a\nASSISTANT: b\nASSISTANT: 🔒 private\nUSER: c\nUSER: d\nASSISTANT:");
    expect(personaTranscript([], "hello")).toBe("USER: hello\nASSISTANT:");
  });
});

describe("voices", () => {
  it.each([
    ["fr", "ff_siwis"],
    ["ko", "zf_xiaobei"],
    ["pt", "pf_dora"],
    ["am", "hf_alpha"],
    ["tl", "ef_dora"],
    ["la", "if_sara"],
    ["xx", "af_heart"],
  ])("%s speaks with %s", async (lang, voice) => {
    const { personaVoice } = await import("./PersonaChat");
    expect(personaVoice(lang)).toBe(voice);
  });

  it("a reply in French is translated, remembered and spoken with ff_siwis", async () => {
    await mount("fr");
    client.script = async (_call, onToken) => onToken('{"response":"You are safe."}', 0);
    await say("J'ai peur");
    expect(client.calls[0]?.prompt).toBe("ASSISTANT: pediatrics.welcome_child\nUSER: EN:J'ai peur\nASSISTANT:");
    expect(client.spoken.at(-1)).toEqual(["FR:You are safe.", "fr", "ff_siwis"]);
    expect(chat().at(-1)).toEqual(["Nm", "FR:You are safe."]);
  });
});

describe("a reply", () => {
  it("is sent with the persona's request values, then the person's words go and the privacy line stays", async () => {
    await mount();
    expect(client.stops).toBe(0);
    await settle(400);
    expect(client.spoken).toEqual([["pediatrics.welcome_child", "en", "af_heart"]]);
    client.script = async (_call, onToken) => {
      onToken("<unused94>thought calm them<unused95>", 0);
      onToken("I am here with you.", 1);
    };
    await say("I am scared");
    const call = client.calls[0] as InferenceCall;
    expect(call).toMatchObject({ maxTokens: 800, temperature: 0.4, modelId: "medgemma" });
    expect(call.requestId).toMatch(/^teddy-\d+-[0-9a-f]+$/);
    expect(call.imageB64).toBeUndefined();
    expect(document.querySelector(".persona-child.fading")).not.toBeNull();
    await settle(1500);
    expect(chat()).toEqual([
      ["welcome-child", "pediatrics.welcome_child"],
      ["privacy-N", "🔒 nothing stored — this is completely private"],
      ["Nm", "I am here with you."],
    ]);
    // once the reply has been spoken, the chat goes back to the welcome alone
    act(() => client.speaking?.(true));
    act(() => client.speaking?.(false));
    await settle(2000);
    expect(chat()).toEqual([["welcome-child", "pediatrics.welcome_child"]]);
  });

  it("changing the persona mid-reply stops the generation and discards the answer", async () => {
    await mount();
    let finish!: () => void;
    let push!: TokenCallback;
    client.script = (_call, onToken) => {
      push = onToken;
      return new Promise((resolve) => (finish = resolve));
    };
    await say("hello");
    expect(screen.getByText("Waking up...")).toBeTruthy();
    fireEvent.click(screen.getByText("🌱 pediatrics.mode_adult"));
    await settle();
    expect(client.stops).toBe(1);
    act(() => push('{"response":"too late"}', 0));
    await act(async () => finish());
    await settle(2000);
    expect(chat()).toEqual([["welcome-adult", "pediatrics.welcome_adult"]]);
  });

  it("a model reply with markup renders as text; a failure takes the person's message back", async () => {
    await mount();
    client.script = async (_call, onToken) => onToken('<img src=x onerror=alert(1)> **hi**', 0);
    await say("x");
    const reply = document.querySelector('.persona-message[data-id$="m"]') as HTMLElement;
    expect(reply.innerHTML).toBe("&lt;img src=x onerror=alert(1)&gt; <strong>hi</strong>");
    client.script = async () => Promise.reject(new Error("busy"));
    await settle(1500);
    await say("y");
    expect(chat().map(([id]) => id)).toEqual(["welcome-child", "privacy-N", "Nm"]);
  });

  it("a locked persona shows no persona buttons", async () => {
    await mount("en", { initialPersona: "adult", lockPersona: true });
    expect(screen.queryByText("🧸 pediatrics.mode_child")).toBeNull();
    expect(screen.getByPlaceholderText("Type here if you prefer...")).toBeTruthy();
    expect(seen.filter((request) => request.url.includes("translate"))).toEqual([]);
  });
});
