// Alerts raised by screens become in-page notices, so nothing blocks the conductor's window.
import { afterEach, describe, expect, it } from "vitest";
import { installNotices, NOTICE_LIMIT, showNotice } from "./notices";
import { mediaErrorText, plainMediaError } from "../calls/mediaErrors";

afterEach(() => {
  document.body.innerHTML = "";
});

const texts = () => [...document.querySelectorAll(".kivo-notice-text")].map((n) => n.textContent);

describe("in-page notices", () => {
  it("window.alert returns at once and leaves its text in the page as plain text", () => {
    installNotices();
    window.alert("Save failed: <img src=x onerror=alert(1)>");
    expect(texts()).toEqual(["Save failed: <img src=x onerror=alert(1)>"]);
    expect(document.querySelector(".kivo-notice img")).toBeNull();
    expect(document.querySelector(".kivo-notice")?.getAttribute("role")).toBe("alert");
  });

  it("closes on its button and on Escape", () => {
    const first = showNotice("one");
    showNotice("two");
    (first.querySelector("button") as HTMLButtonElement).click();
    expect(texts()).toEqual(["two"]);
    const second = document.querySelector(".kivo-notice") as HTMLElement;
    second.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(texts()).toEqual([]);
  });

  it("keeps only the newest few when failures come in a burst", () => {
    for (let i = 1; i <= NOTICE_LIMIT + 3; i++) showNotice("failure " + i);
    expect(texts()).toEqual(["failure 4", "failure 5", "failure 6", "failure 7", "failure 8"]);
  });
});

describe("media failures in plain words", () => {
  const failure = (name: string) => Object.assign(new Error("Requested device not found"), { name });
  it.each([
    ["NotFoundError", "voice", "no microphone found"],
    ["NotFoundError", "video", "no camera or microphone found"],
    ["NotAllowedError", "voice", "microphone access was refused"],
    ["NotReadableError", "video", "the camera or microphone is in use by another program or could not be started"],
  ] as const)("%s on a %s call reads %j", (name, kind, text) => {
    expect(mediaErrorText(failure(name), kind)).toBe(text);
  });

  it("an unknown failure keeps the browser's text", () => {
    expect(plainMediaError(new Error("boom"), "voice")).toBeNull();
    expect(mediaErrorText(new Error("boom"), "voice")).toBe("boom");
  });
});
