// The spoken help button against a scripted backend and a scripted Web Audio: what it sends,
// what it shows, and how a second press, a failure or a missing text end it.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, fakeShell, json, removeShell, type SeenRequest } from "../testing/fakeBackend";

// "RIFF" as Base64: the bytes the decoder must receive whichever form the answer takes.
const WAV_BASE64 = "UklGRg==";
const WAV_BYTES = [0x52, 0x49, 0x46, 0x46];

const EN = {
  "help.btn_label": "Hear the help",
  "help.ward": "This is the care map.",
};
const DE = { "help.btn_label": "Hilfe anhören", "help.ward": "Das ist die Pflegekarte." };

// ---- scripted Web Audio: contexts made, sources started and stopped

class FakeSource {
  buffer: unknown = null;
  onended: (() => void) | null = null;
  started: number[] = [];
  stopped = 0;
  connect = vi.fn();
  start(when: number) {
    this.started.push(when);
  }
  stop() {
    this.stopped++;
  }
}

class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static startState: AudioContextState = "running";
  static decodeError: string | null = null;
  state: AudioContextState = FakeAudioContext.startState;
  destination = {};
  decoded: number[][] = [];
  sources: FakeSource[] = [];
  resume = vi.fn(async () => {
    this.state = "running";
  });
  constructor() {
    FakeAudioContext.made.push(this);
  }
  async decodeAudioData(data: ArrayBuffer) {
    this.decoded.push([...new Uint8Array(data)]);
    if (FakeAudioContext.decodeError) throw new DOMException(FakeAudioContext.decodeError, "EncodingError");
    return { duration: 1 };
  }
  createBufferSource() {
    const source = new FakeSource();
    this.sources.push(source);
    return source;
  }
}

const lastSource = () => FakeAudioContext.made.at(-1)!.sources.at(-1)!;

type Modules = {
  HelpButton: typeof import("./HelpButton").HelpButton;
  LanguageProvider: typeof import("../i18n").LanguageProvider;
  audio: typeof import("../audio/sharedAudioContext");
};
let m: Modules;

async function load(): Promise<Modules> {
  vi.resetModules();
  const [{ HelpButton }, { LanguageProvider }, audio] = await Promise.all([
    import("./HelpButton"),
    import("../i18n"),
    import("../audio/sharedAudioContext"),
  ]);
  return { HelpButton, LanguageProvider, audio };
}

type Speech = (request: SeenRequest) => Response | Promise<Response>;

/** The conductor: dictionaries, and `speech` for POST /tts/synthesize. */
function conductor(speech: Speech): SeenRequest[] {
  return fakeFetch((request) => {
    const url = new URL(request.url);
    if (url.pathname === "/locales/en.json") return json(EN);
    if (url.pathname === "/locales/de.json") return json(DE);
    if (url.pathname === "/tts/synthesize") return speech(request);
    return Promise.reject(new TypeError("Failed to fetch"));
  });
}

const speechRequests = (seen: SeenRequest[]) =>
  seen.filter((r) => new URL(r.url).pathname === "/tts/synthesize").map((r) => [r.method, r.body, r.headers.authorization]);

async function renderButton(helpKey = "help.ward", label = "Hear the help") {
  const parentClick = vi.fn();
  render(
    <m.LanguageProvider>
      <div onClick={parentClick}>
        <m.HelpButton helpKey={helpKey} style={{ position: "absolute", left: 16, bottom: 16 }} />
      </div>
    </m.LanguageProvider>,
  );
  const button = screen.getByRole("button");
  await waitFor(() => expect(button.getAttribute("title")).toBe(label));
  return { button, parentClick };
}

async function press(button: HTMLElement) {
  await act(async () => {
    fireEvent.click(button);
    await Promise.resolve();
  });
}

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  FakeAudioContext.made = [];
  FakeAudioContext.startState = "running";
  FakeAudioContext.decodeError = null;
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  m = await load();
});

afterEach(() => {
  cleanup();
  removeShell();
});

describe("in a browser", () => {
  it.each([
    ["a data URL", "data:audio/wav;base64," + WAV_BASE64],
    ["bare Base64", WAV_BASE64],
  ])("speaks the screen's text once, decoding %s, showing ■ until the sound ends", async (_form, audio) => {
    const seen = conductor(() => json({ audio_base64: audio }));
    const { button, parentClick } = await renderButton();
    expect(button.textContent).toBe("?");
    expect(button.className).toBe("help-btn");

    await press(button);
    await waitFor(() => expect(FakeAudioContext.made[0]?.sources).toHaveLength(1));
    expect(speechRequests(seen)).toEqual([
      ["POST", { text: "This is the care map.", voice: "auto", speed: 0.9, lang: "en" }, "Bearer S1"],
    ]);
    expect(FakeAudioContext.made[0]!.decoded).toEqual([WAV_BYTES]);
    expect(lastSource().started).toEqual([0]);
    expect(lastSource().connect).toHaveBeenCalledWith(FakeAudioContext.made[0]!.destination);
    expect([button.textContent, button.className]).toEqual(["■", "help-btn speaking"]);
    expect(parentClick).not.toHaveBeenCalled();

    act(() => lastSource().onended?.());
    expect([button.textContent, button.className]).toEqual(["?", "help-btn"]);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("a second press stops the sound at once; a third speaks again from the start", async () => {
    const seen = conductor(() => json({ audio_base64: WAV_BASE64 }));
    const { button } = await renderButton();
    await press(button);
    await waitFor(() => expect(button.textContent).toBe("■"));
    await waitFor(() => expect(FakeAudioContext.made[0]?.sources).toHaveLength(1));
    const first = lastSource();

    await press(button);
    expect(first.stopped).toBe(1);
    expect(button.textContent).toBe("?");
    expect(speechRequests(seen)).toHaveLength(1);

    await press(button);
    await waitFor(() => expect(FakeAudioContext.made[0]!.sources).toHaveLength(2));
    expect(lastSource().started).toEqual([0]);
    expect(button.textContent).toBe("■");
    expect(speechRequests(seen)).toHaveLength(2);
    expect(FakeAudioContext.made).toHaveLength(1);
  });

  it("a press while the answer is on its way stops speaking, and the late answer plays nothing", async () => {
    const answer = deferred<Response>();
    conductor(() => answer.promise);
    const { button } = await renderButton();
    await press(button);
    expect(button.textContent).toBe("■");
    await press(button);
    expect(button.textContent).toBe("?");
    await act(async () => {
      answer.resolve(json({ audio_base64: WAV_BASE64 }));
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(FakeAudioContext.made.flatMap((c) => c.sources)).toEqual([]);
    expect(button.textContent).toBe("?");
  });

  it.each([
    ["speech output not ready", () => json({ error: "TTS model not loaded" }, 503, "Service Unavailable"), "TTS model not loaded"],
    ["an error answer that is not JSON", () => new Response("upstream", { status: 502 }), "Speech output returned 502"],
    ["the conductor unreachable", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
    [
      "a sound that does not decode",
      () => {
        FakeAudioContext.decodeError = "Unable to decode audio data";
        return json({ audio_base64: WAV_BASE64 });
      },
      "Unable to decode audio data",
    ],
  ])("with %s, logs the error and shows ? again", async (_case, speech, logged) => {
    conductor(speech);
    const { button } = await renderButton();
    await press(button);
    await waitFor(() => expect(console.error).toHaveBeenCalled());
    expect(vi.mocked(console.error).mock.calls).toEqual([["[HelpButton TTS error]", logged]]);
    expect(button.textContent).toBe("?");
  });

  it("an answer without audio_base64 ends speaking silently", async () => {
    conductor(() => json({ sample_rate: 24000 }));
    const { button } = await renderButton();
    await press(button);
    await waitFor(() => expect(button.textContent).toBe("?"));
    expect(console.error).not.toHaveBeenCalled();
    expect(FakeAudioContext.made).toEqual([]);
  });

  it("a key with no text in any dictionary sends nothing and logs nothing", async () => {
    const seen = conductor(() => json({ audio_base64: WAV_BASE64 }));
    const { button } = await renderButton("help.nowhere");
    await press(button);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(speechRequests(seen)).toEqual([]);
    expect(button.textContent).toBe("?");
    expect(console.error).not.toHaveBeenCalled();
  });

  it("unmounting while a sound plays stops it", async () => {
    conductor(() => json({ audio_base64: WAV_BASE64 }));
    const { button } = await renderButton();
    await press(button);
    await waitFor(() => expect(FakeAudioContext.made[0]?.sources).toHaveLength(1));
    cleanup();
    expect(lastSource().stopped).toBe(1);
  });
});

describe("in the desktop window", () => {
  it("sends the command tts_synthesize in the interface language and no request", async () => {
    localStorage.setItem("kivo-lang", "de");
    const { calls } = fakeShell(() => ({ audio_base64: "data:audio/wav;base64," + WAV_BASE64 }));
    const seen = conductor(() => json({}));
    m = await load();
    const { button } = await renderButton("help.ward", "Hilfe anhören");
    await press(button);
    await waitFor(() => expect(FakeAudioContext.made[0]?.sources).toHaveLength(1));
    expect(calls.filter((c) => c.name === "tts_synthesize")).toEqual([
      { name: "tts_synthesize", args: { request: { text: "Das ist die Pflegekarte.", voice: "auto", speed: 0.9, lang: "de" } } },
    ]);
    expect(speechRequests(seen)).toEqual([]);
    expect(FakeAudioContext.made[0]!.decoded).toEqual([WAV_BYTES]);
  });
});

describe("the page's shared audio context", () => {
  it("is one per page, made again once closed", () => {
    const first = m.audio.sharedAudioContext();
    expect(m.audio.sharedAudioContext()).toBe(first);
    (first as unknown as FakeAudioContext).state = "closed";
    const second = m.audio.sharedAudioContext();
    expect(second).not.toBe(first);
    expect(FakeAudioContext.made).toHaveLength(2);
  });

  it.each([
    ["suspended", 1],
    ["running", 0],
  ] as const)("a %s context is resumed %i times before playing", async (state, resumes) => {
    FakeAudioContext.startState = state;
    const context = (await m.audio.runningAudioContext()) as unknown as FakeAudioContext;
    expect(context.resume).toHaveBeenCalledTimes(resumes);
    expect(context.state).toBe("running");
  });

  it("a refused resume still hands out the context", async () => {
    FakeAudioContext.startState = "suspended";
    const context = m.audio.sharedAudioContext() as unknown as FakeAudioContext;
    context.resume.mockRejectedValueOnce(new Error("not allowed"));
    await expect(m.audio.runningAudioContext()).resolves.toBe(context);
  });
});
