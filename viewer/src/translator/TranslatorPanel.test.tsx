// The translator panel against a scripted backend and scripted media: Text mode's request,
// its error line and Auto Play, a side switch in Speak mode, right-to-left lines, Stream
// mode's transcript, and that leaving closes the live session.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { FakeRecorder, FakeSocket, installMedia, type MediaFakes } from "../testing/fakeMedia";

let seen: SeenRequest[];
let media: MediaFakes;
let translated: string;

beforeEach(() => {
  translated = "hola";
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  media = installMedia();
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    if (url.pathname.startsWith("/locales/")) return new Response("{}", { status: 404 });
    if (url.pathname === "/api/translate") return json({ translated });
    if (url.pathname === "/stt/listen") return json({ text: "dolor de cabeza", language: "es" });
    if (url.pathname === "/tts/synthesize") return json({ audio_base64: "data:audio/wav;base64,UklGRg==" });
    return json({});
  });
  vi.stubGlobal(
    "Audio",
    class {
      onended: (() => void) | null = null;
      onerror: (() => void) | null = null;
      constructor(public src: string) {}
      play = async () => {};
    },
  );
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

async function mount() {
  vi.resetModules();
  const [{ TranslatorPanel }, { LanguageProvider }] = await Promise.all([import("./TranslatorPanel"), import("../i18n")]);
  const view = render(
    <LanguageProvider>
      <TranslatorPanel onClose={() => {}} />
    </LanguageProvider>,
  );
  await settle();
  return view;
}

const speechRequests = () => seen.filter((request) => request.url.includes("/tts/"));

describe("Text mode", () => {
  it.each([
    [true, 1],
    [false, 0],
  ])("English to Spanish with Auto Play %s", async (autoPlay, spoken) => {
    await mount();
    fireEvent.click(screen.getByText("Text"));
    if (!autoPlay) fireEvent.click(screen.getByText("Auto Play"));
    const box = screen.getByPlaceholderText("Type in English...") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: " hello " } });
    fireEvent.keyDown(box, { key: "Enter" });
    await settle();
    expect(seen.filter((request) => request.url.endsWith("/api/translate")).map((request) => request.body)).toEqual([
      { text: "hello", source: "en", target: "es" },
    ]);
    expect(document.querySelector(".translator-message .translator-translation")?.textContent).toBe("hola");
    expect(document.querySelector(".translator-message .translator-langs")?.textContent).toBe("English → Spanish");
    expect(box.value).toBe("");
    expect(speechRequests()).toHaveLength(spoken);
    if (spoken) expect(speechRequests()[0]?.body).toMatchObject({ text: "hola", voice: "auto", speed: 1, lang: "es" });
  });

  it("an empty translation keeps the text and adds the error line", async () => {
    translated = "  ";
    await mount();
    fireEvent.click(screen.getByText("Text"));
    const box = screen.getByPlaceholderText("Type in English...") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "hello" } });
    fireEvent.click(screen.getByText("Translate"));
    await settle();
    expect(box.value).toBe("hello\n[ERROR: Translation model returned no translated text]");
    expect(document.querySelector(".translator-message")).toBeNull();
    expect(speechRequests()).toEqual([]);
  });
});

describe("Stream mode", () => {
  it("puts the recognised turn into the box without translating it", async () => {
    await mount();
    const mic = document.querySelector(".translator-mic") as HTMLButtonElement;
    fireEvent.click(mic);
    await settle();
    expect(FakeRecorder.made.map((recorder) => [recorder.mimeType, recorder.timeslice])).toEqual([["audio/webm;codecs=opus", 250]]);
    expect(screen.getByRole("status").textContent).toBe("🎤 Listening…");
    FakeRecorder.made[0]!.bytes = 50;
    fireEvent.click(mic);
    await settle();
    const stt = seen.find((request) => request.url.endsWith("/stt/listen"));
    expect((stt?.body as FormData).get("language")).toBe("en");
    expect(((stt?.body as FormData).get("audio") as File).name).toBe("recording.webm");
    expect((screen.getByPlaceholderText("Type in English...") as HTMLTextAreaElement).value).toBe("dolor de cabeza");
    expect(seen.filter((request) => request.url.endsWith("/api/translate"))).toEqual([]);
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(true);
  });
});

describe("Speak mode", () => {
  async function listen() {
    fireEvent.click(screen.getByText("Speak"));
    fireEvent.click(document.querySelector(".translator-mic") as HTMLButtonElement);
    await settle();
    FakeSocket.made.at(-1)?.open();
    await settle();
    FakeSocket.made.at(-1)?.open();
    await settle();
  }

  it("a side switch restarts with the languages swapped and the same microphone", async () => {
    await mount();
    await listen();
    expect(FakeSocket.made[1]?.frames()[0]).toMatchObject({ target_lang: "es", source_lang: "en" });
    expect(screen.getByRole("status").textContent).toBe("🎤 Listening — pause to translate");
    fireEvent.click(screen.getByLabelText("Switch speaker"));
    await settle();
    expect(FakeSocket.made[1]?.frames().at(-1)).toEqual({ type: "end" });
    FakeSocket.made[0]?.receive({ type: "done" });
    await settle();
    FakeSocket.made.at(-1)?.open();
    await settle();
    FakeSocket.made.at(-1)?.open();
    await settle();
    expect(FakeSocket.made).toHaveLength(4);
    expect(FakeSocket.made[3]?.frames()[0]).toMatchObject({ target_lang: "en", source_lang: "es" });
    expect(media.microphoneRequests).toHaveLength(1);
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(false);
  });

  it("an Arabic partner's lines run right to left, the English ones not", async () => {
    await mount();
    fireEvent.change(screen.getByLabelText("Partner language"), { target: { value: "ar" } });
    await listen();
    const output = FakeSocket.made[0] as FakeSocket;
    output.receive({ type: "transcript", segment_id: "a", text: "مرحبا", source_lang: "ar" });
    output.receive({ type: "translation", segment_id: "a", text: "hello", target_lang: "en" });
    await settle();
    const segment = document.querySelector('[data-segment="a"]') as HTMLElement;
    expect(segment.querySelector(".translator-original")?.getAttribute("dir")).toBe("rtl");
    expect(segment.querySelector(".translator-translation")?.getAttribute("dir")).toBe("ltr");
    output.receive({ type: "transcript", segment_id: "a", text: "مرحبا بك", source_lang: "ar" });
    await settle();
    expect([...document.querySelectorAll("[data-segment]")].map((node) => node.querySelector(".translator-original")?.textContent)).toEqual(["مرحبا بك"]);
  });

  it("leaving the panel closes the sockets, the recorder and the microphone", async () => {
    const view = await mount();
    await listen();
    view.unmount();
    expect(FakeSocket.made.map((socket) => socket.readyState)).toEqual([3, 3]);
    expect(FakeRecorder.made[0]?.state).toBe("inactive");
    expect(media.streams[0]?.tracks[0]?.stopped).toBe(true);
  });
});
