// Escaping and the hidden print frame of a browser.
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeShell, removeShell } from "../testing/fakeBackend";
import { FRAME_REMOVE_MS, PRINT_FRAME_ID, escapeHtml, printHtmlDocument } from "./print";

describe("escapeHtml", () => {
  it.each([
    ["<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"],
    [`Tom & "Jerry's"`, "Tom &amp; &quot;Jerry&#39;s&quot;"],
    ["&amp;", "&amp;amp;"],
    ["plain text", "plain text"],
    ["", ""],
  ])("%j becomes %j", (text, escaped) => {
    expect(escapeHtml(text)).toBe(escaped);
  });
});

describe("printHtmlDocument in a browser", () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  it("replaces an earlier frame, prints the written page once loaded and removes the frame later", async () => {
    vi.useFakeTimers();
    const stale = document.createElement("div");
    stale.id = PRINT_FRAME_ID;
    document.body.appendChild(stale);
    const prints: string[] = [];
    const created: HTMLIFrameElement[] = [];
    const append = document.body.appendChild.bind(document.body);
    vi.spyOn(document.body, "appendChild").mockImplementation(<T extends Node>(node: T): T => {
      append(node);
      if (node instanceof HTMLIFrameElement) {
        created.push(node);
        const view = node.contentWindow!;
        view.print = () => prints.push(view.document.body.innerHTML);
      }
      return node;
    });

    await printHtmlDocument("<!DOCTYPE html><html><body><p>Summary &amp; more</p></body></html>");
    const frame = created[0]!;
    expect(document.querySelectorAll("#" + PRINT_FRAME_ID)).toHaveLength(1);
    expect(document.getElementById(PRINT_FRAME_ID)).toBe(frame);
    expect([frame.style.position, frame.style.top, frame.style.left, frame.style.width, frame.style.height]).toEqual([
      "fixed",
      "-10000px",
      "-10000px",
      "0px",
      "0px",
    ]);
    frame.dispatchEvent(new Event("load"));
    expect(prints).toEqual(["<p>Summary &amp; more</p>"]);
    await vi.advanceTimersByTimeAsync(FRAME_REMOVE_MS - 1);
    expect(frame.isConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(frame.isConnected).toBe(false);
  });
});

describe("printHtmlDocument in the desktop window", () => {
  afterEach(() => removeShell());

  it.each([
    ["printed", () => true, []],
    ["refused", () => Promise.reject("print_html: the printer refused the document"), [["[print] The window could not print the page:", "print_html: the printer refused the document"]]],
  ])("hands the document to the shell and makes no frame (%s)", async (_, answer, warnings) => {
    const { calls } = fakeShell(answer);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.resetModules();
    const print = await import("./print");
    await print.printHtmlDocument("<p>x &amp; y</p>");
    expect(calls).toEqual([{ name: "plugin:window|print_html", args: { html: "<p>x &amp; y</p>" } }]);
    expect(document.getElementById(PRINT_FRAME_ID)).toBeNull();
    expect(warn.mock.calls).toEqual(warnings);
  });
});
