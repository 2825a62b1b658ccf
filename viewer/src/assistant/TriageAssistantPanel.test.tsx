// The assistant panel against a scripted model client and backend: what each question sends,
// how streamed and finished answers show, stop, failures, pictures, threads and translation.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import type { InferenceCall, TokenCallback } from "../llm/inference";

const client = vi.hoisted(() => ({
  calls: [] as InferenceCall[],
  script: null as null | ((call: InferenceCall, onToken: TokenCallback) => Promise<void>),
  stops: 0,
}));

// counts the formatted renders, which a streaming answer must not pay for every token
const renders = vi.hoisted(() => ({ prose: [] as string[] }));
vi.mock("./renderAnswer", async (original) => {
  const actual = await original<typeof import("./renderAnswer")>();
  return {
    ...actual,
    renderAnswerHtml: (prose: string) => {
      renders.prose.push(prose);
      return actual.renderAnswerHtml(prose);
    },
  };
});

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

let seen: SeenRequest[];
let translateAnswer: (body: { text: string }) => unknown;

beforeEach(() => {
  renders.prose = [];
  client.calls = [];
  client.script = null;
  client.stops = 0;
  translateAnswer = (body) => ({ translated: "EN(" + body.text + ")" });
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    if (url.pathname.startsWith("/locales/")) return new Response("{}", { status: 404 });
    if (url.pathname === "/api/translate") return json(translateAnswer(request.body as { text: string }));
    if (url.pathname === "/api/translate/batch") {
      const texts = (request.body as { texts: string[] }).texts;
      return json({ translations: texts.map((text) => "DE:" + text.slice(0, 12)) });
    }
    return json({});
  });
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

async function mount(lang = "en") {
  if (lang !== "en") localStorage.setItem("kivo-lang", lang);
  vi.resetModules();
  const [{ TriageAssistantPanel }, { LanguageProvider }] = await Promise.all([import("./TriageAssistantPanel"), import("../i18n")]);
  const view = render(
    <LanguageProvider>
      <TriageAssistantPanel onClose={() => {}} />
    </LanguageProvider>,
  );
  await settle();
  return view;
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

/** Lets the next drawn frame happen. */
async function frame() {
  await act(async () => {
    await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  });
}

async function ask(text: string) {
  fireEvent.change(document.querySelector(".triage-footer textarea") as HTMLTextAreaElement, { target: { value: text } });
  fireEvent.click(screen.getByText("Send"));
  await settle();
}

function answering(...tokens: string[]) {
  client.script = async (_call, onToken) => {
    tokens.forEach((token, i) => onToken(token, i));
  };
}

const bubbles = () =>
  [...document.querySelectorAll(".triage-message")].map((row) => [
    row.querySelector(".triage-role")?.textContent,
    (row.querySelector(".triage-user-text, .triage-md-content, .triage-card") as HTMLElement | null)?.textContent,
  ]);

describe("requests", () => {
  it.each([
    ["Quick", 800, 90000, "TRIAGE_TEXT_QUICK"],
    ["Deep", 2048, 180000, "TRIAGE_TEXT_DEEP"],
  ])("a %s text question", async (mode, maxTokens, timeoutMs) => {
    await mount();
    if (mode === "Deep") fireEvent.click(screen.getByText("Quick"));
    answering("Pack ", "the wound");
    await ask("  How do I stop bleeding?  ");
    const call = client.calls[0] as InferenceCall;
    expect(call).toMatchObject({ prompt: "How do I stop bleeding?", maxTokens, temperature: 0.2, imageB64: null, modelId: "medgemma", timeoutMs });
    expect(call.requestId).toMatch(/^triage-\d+-[0-9a-f]+$/);
    expect(call.system.startsWith("[DIRECT TASK]")).toBe(true);
    expect(call.system).toContain("[OUTPUT CONTRACT]");
    expect(bubbles()).toEqual([
      ["YOU", "How do I stop bleeding?"],
      ["TRIAGE AI", "Pack the wound"],
    ]);
    expect(seen.filter((request) => request.url.includes("/api/translate"))).toEqual([]);
  });

  it("a German question goes out in English; a failing translation sends nothing", async () => {
    await mount("de");
    answering("ok");
    await ask("Wie stoppe ich Blutungen?");
    expect(seen.find((request) => request.url.endsWith("/api/translate"))?.body).toEqual({ text: "Wie stoppe ich Blutungen?", source: "de", target: "en" });
    expect(client.calls[0]?.prompt).toBe("EN(Wie stoppe ich Blutungen?)");
    translateAnswer = () => ({ translated: "  " });
    await ask("Noch eine Frage");
    expect(client.calls).toHaveLength(1);
    // the error is an answer like any other: shown translated, the English under it
    expect(document.querySelectorAll(".triage-original .triage-md-content")[1]?.textContent).toBe(
      "[Error] Input translation failed: Translation model returned no English text",
    );
  });
});

describe("answers", () => {
  it("a streamed card shows its heading and complete list items while it grows", async () => {
    await mount();
    let push!: TokenCallback;
    let finish!: () => void;
    client.script = (_call, onToken) => {
      push = onToken;
      return new Promise((resolve) => (finish = resolve));
    };
    await ask("bleeding leg");
    expect(document.querySelector(".triage-waiting")).not.toBeNull();
    expect(screen.getByText("Loading model...")).toBeTruthy();
    act(() => push('{"bottom_line":"Apply pressure","actions":["Pack wound","Elev', 0));
    await frame();
    expect(document.querySelector(".triage-waiting")).toBeNull();
    expect(screen.getByText("Generating...")).toBeTruthy();
    const card = document.querySelector(".triage-streaming .triage-card") as HTMLElement;
    expect(card.querySelector(".triage-card-heading")?.textContent).toBe("Apply pressure");
    expect([...card.querySelectorAll(".triage-card-actions .triage-card-title, .triage-card-actions .triage-card-item")].map((n) => n.textContent)).toEqual([
      "▶ Actions",
      "• Pack wound",
    ]);
    await act(async () => finish());
    await settle();
    expect(document.querySelector(".triage-streaming")).toBeNull();
    expect(screen.getByText("Send")).toBeTruthy();
  });

  it("a long streamed answer is drawn once a frame as plain text and formatted once when it is complete", async () => {
    await mount();
    let push!: TokenCallback;
    let finish!: () => void;
    client.script = (_call, onToken) => {
      push = onToken;
      return new Promise((resolve) => (finish = resolve));
    };
    await ask("long question");
    const tokens = ["<unu", "sed94> thou", "ght plan first<unused", "95>", "**Step**"];
    for (let i = 0; i < 2000; i++) tokens.push(" w" + i);
    act(() => tokens.forEach((token, i) => push(token, i)));
    await frame();
    const streaming = document.querySelector(".triage-streaming .triage-md-content") as HTMLElement;
    expect(streaming.textContent!.startsWith("**Step** w0 w1 w2")).toBe(true);
    expect(streaming.textContent!.endsWith(" w1998 w1999")).toBe(true);
    expect(streaming.querySelector("strong")).toBeNull();
    expect(renders.prose).toEqual([]);
    await act(async () => finish());
    await settle();
    expect(document.querySelector(".triage-streaming")).toBeNull();
    const answer = document.querySelector(".triage-assistant .triage-md-content") as HTMLElement;
    expect(answer.querySelector("strong")?.textContent).toBe("Step");
    expect(answer.textContent!.endsWith(" w1999")).toBe(true);
    expect(new Set(renders.prose).size).toBe(1);
    // 2,000 tokens through a test renderer: room for a loaded machine
  }, 60_000);

  it.each([
    ["a blank answer", ["  ", "\n"], "[Error] Error: Inference protocol completed without any model output"],
    ["a failing call", null, "[Error] Error: Local MedGemma did not finish in time. Please retry the request."],
  ])("%s adds the error message", async (_name, tokens, text) => {
    await mount();
    if (tokens) answering(...tokens);
    else client.script = async () => Promise.reject(new Error("Local MedGemma did not finish in time. Please retry the request."));
    await ask("question");
    expect(bubbles().at(-1)).toEqual(["TRIAGE AI", text]);
  });

  it("Stop before the first token adds no message, and the late end is dropped", async () => {
    await mount();
    let finish!: () => void;
    let push!: TokenCallback;
    client.script = (_call, onToken) => {
      push = onToken;
      return new Promise((resolve) => (finish = resolve));
    };
    await ask("question");
    fireEvent.click(screen.getByText("◼ Stop"));
    await settle();
    expect(client.stops).toBe(1);
    act(() => push("late words", 0));
    await act(async () => finish());
    await settle();
    expect(bubbles()).toEqual([["YOU", "question"]]);
    expect(screen.getByText("Send")).toBeTruthy();
  });

  it.each([
    ["an image with an event", "<img src=x onerror=alert(1)>"],
    ["a script link", "[x](javascript:alert(1))"],
  ])("%s from the model renders as text", async (_name, answer) => {
    await mount();
    answering(answer);
    await ask("q");
    const content = document.querySelector(".triage-assistant .triage-md-content") as HTMLElement;
    expect(content.textContent).toBe(answer);
    expect(content.querySelectorAll("img, a, [onerror]")).toHaveLength(0);
  });

  it("a dose line renders as a label card; the new answer's words reveal", async () => {
    await mount();
    answering("- **Dose**: 1 g");
    await ask("q");
    const content = document.querySelector(".triage-assistant .triage-md-content") as HTMLElement;
    expect(content.querySelector(".triage-label-card .triage-label-tag")?.textContent).toBe("Dose");
    expect(content.querySelector(".triage-bullet")).toBeNull();
    expect([...content.querySelectorAll(".triage-reveal-word")].map((word) => word.textContent)).toEqual(["Dose", "1", "g"]);
  });
});

describe("pictures", () => {
  beforeEach(() => {
    class LoadedImage {
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      naturalWidth = 2048;
      naturalHeight = 1024;
      set src(_url: string) {
        setTimeout(() => this.onload?.(), 0);
      }
    }
    vi.stubGlobal("Image", LoadedImage);
    URL.createObjectURL = vi.fn(() => "blob:picture");
    URL.revokeObjectURL = vi.fn();
  });

  it("a picture without text in German: scaled to 512, JPEG 0.8, not translated, the localised bubble", async () => {
    const drawn: number[][] = [];
    const encoded: unknown[][] = [];
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({
      drawImage: (_image: unknown, x: number, y: number, w: number, h: number) => drawn.push([x, y, w, h]),
    } as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation((...args: unknown[]) => {
      encoded.push(args);
      return "data:image/jpeg;base64,QUJD";
    });
    await mount("de");
    const picker = document.querySelector('input[type="file"]') as HTMLInputElement;
    fireEvent.change(picker, { target: { files: [new File(["x"], "notes.txt", { type: "text/plain" })] } });
    await settle();
    expect(document.querySelector(".triage-preview")).toBeNull();
    fireEvent.change(picker, { target: { files: [new File(["x"], "leg.png", { type: "image/png" })] } });
    await settle();
    expect(drawn).toEqual([[0, 0, 512, 256]]);
    expect(encoded).toEqual([["image/jpeg", 0.8]]);
    answering("ok");
    fireEvent.click(screen.getByText("Send"));
    await settle();
    expect(seen.filter((request) => request.url.endsWith("/api/translate"))).toEqual([]);
    expect(client.calls[0]).toMatchObject({ prompt: "Analyze this image.", imageB64: "data:image/jpeg;base64,QUJD", maxTokens: 800 });
    expect(bubbles()[0]).toEqual(["YOU", "Analyze this image"]);
    expect(document.querySelector(".triage-user .triage-user-image")?.getAttribute("src")).toBe("data:image/jpeg;base64,QUJD");
  });
});

describe("threads and translation", () => {
  it("deleting the open thread empties the conversation; another one stays", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await mount();
    answering("one");
    await ask("first question");
    fireEvent.click(screen.getByText("Threads"));
    fireEvent.click(screen.getByText("+ New"));
    await ask("second question");
    fireEvent.click(screen.getByText("Threads"));
    const titles = () => [...document.querySelectorAll(".triage-thread-open span:first-child")].map((n) => n.textContent);
    expect(titles()).toEqual(["second question", "first question"]);
    fireEvent.click(document.querySelectorAll(".triage-thread button[aria-label='Delete']")[1] as HTMLElement);
    expect(titles()).toEqual(["second question"]);
    expect(bubbles()).toHaveLength(2);
    fireEvent.click(document.querySelectorAll(".triage-thread button[aria-label='Delete']")[0] as HTMLElement);
    expect(bubbles()).toEqual([]);
  });

  it("answers in a German interface are translated in one batch with the English kept", async () => {
    await mount("de");
    answering("Apply firm pressure");
    await ask("Frage");
    await settle();
    const batch = seen.filter((request) => request.url.endsWith("/api/translate/batch"));
    expect(batch.map((request) => request.body)).toEqual([{ texts: ["Apply firm pressure"], source: "en", target: "de" }]);
    const answer = document.querySelector(".triage-assistant") as HTMLElement;
    expect(answer.querySelector(".triage-md-content")?.textContent).toBe("DE:Apply firm p");
    expect(answer.querySelector(".triage-original .triage-md-content")?.textContent).toBe("Apply firm pressure");
  });
});

describe("leaving", () => {
  it("stops a running answer, and only a running one", async () => {
    const idle = await mount();
    idle.unmount();
    expect(client.stops).toBe(0);
    const view = await mount();
    client.script = () => new Promise(() => {});
    await ask("question");
    view.unmount();
    expect(client.stops).toBe(1);
  });
});
