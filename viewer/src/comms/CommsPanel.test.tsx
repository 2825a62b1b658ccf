// The Communication panel against a scripted conductor: polling, sending in English,
// translations, attachments and the tab's unread count.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../bridge";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";

type Modules = {
  CommsPanel: typeof import("./CommsPanel").CommsPanel;
  LanguageProvider: typeof import("../i18n").LanguageProvider;
  unreadChatCount: typeof import("./unreadChat").unreadChatCount;
};

let m: Modules;
let chat: ChatMessage[];
let seen: SeenRequest[];
let objectUrls: { made: string[]; revoked: string[] };

function msg(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return { id, sender_name: "Ben", sender_role: "medic", message: "text " + id, target_name: "", timestamp: "2026-03-01T10:00:0" + id.length + "Z", ...fields };
}

type Route = (url: URL, request: SeenRequest) => Response | Promise<Response> | null;

function backend(route: Route = () => null) {
  sessionStorage.setItem("kivo-field-session-token", "FS-1");
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    const answer = route(url, request);
    if (answer) return answer;
    if (url.pathname === "/api/mesh/chat" && request.method === "GET") return json(chat);
    if (url.pathname === "/api/mesh/chat" && request.method === "POST") return json({ ...msg("sent"), ...(request.body as object) });
    const reacted = /^\/api\/mesh\/chat\/([^/]+)\/react$/.exec(url.pathname);
    if (reacted) return json({ message_id: decodeURIComponent(reacted[1]!), status: "ok" });
    if (url.pathname === "/api/roster") return json([]);
    if (url.pathname.startsWith("/locales/")) return new Response("{}", { status: 404 });
    return json({});
  });
}

async function load(): Promise<Modules> {
  vi.resetModules();
  const [{ CommsPanel }, { LanguageProvider }, { unreadChatCount }] = await Promise.all([
    import("./CommsPanel"),
    import("../i18n"),
    import("./unreadChat"),
  ]);
  return { CommsPanel, LanguageProvider, unreadChatCount };
}

async function settle(ms = 0) {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else await new Promise((resolve) => setTimeout(resolve, ms));
  });
}

async function renderPanel(callActive = false) {
  const view = render(
    <m.LanguageProvider>
      <m.CommsPanel callActive={callActive} />
    </m.LanguageProvider>,
  );
  await settle(0);
  return view;
}

const requests = (path: string, method = "POST") => seen.filter((r) => new URL(r.url).pathname === path && r.method === method);

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  localStorage.setItem("kivo-mesh-name", "Ana");
  localStorage.setItem("kivo-mesh-role", "medic");
  localStorage.setItem("kivo-mesh-mode", "client");
  chat = [];
  objectUrls = { made: [], revoked: [] };
  vi.stubGlobal("URL", Object.assign(URL, {
    createObjectURL: () => {
      const url = "blob:kivo/" + objectUrls.made.length;
      objectUrls.made.push(url);
      return url;
    },
    revokeObjectURL: (url: string) => objectUrls.revoked.push(url),
  }));
  m = await load();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("polling", () => {
  it("fetches at once and every 2 s, paused while a call is active", async () => {
    backend();
    const view = await renderPanel();
    const polls = () => requests("/api/mesh/chat", "GET").length;
    expect(polls()).toBe(1);
    expect(requests("/api/mesh/chat", "GET")[0]?.url).toBe("http://localhost:3000/api/mesh/chat?limit=200");
    await settle(4000);
    expect(polls()).toBe(3);
    view.rerender(
      <m.LanguageProvider>
        <m.CommsPanel callActive />
      </m.LanguageProvider>,
    );
    await settle(10000);
    expect(polls()).toBe(3);
  });

  it("a message sent and then polled is listed once", async () => {
    const stored = msg("s1", { sender_name: "Ana", message: "Water at noon" });
    backend((url, r) => (url.pathname === "/api/mesh/chat" && r.method === "POST" ? json(stored) : null));
    const { container } = await renderPanel();
    fireEvent.change(screen.getByPlaceholderText("Message everyone..."), { target: { value: "Water at noon" } });
    fireEvent.keyDown(screen.getByPlaceholderText("Message everyone..."), { key: "Enter" });
    await settle(0);
    chat = [stored];
    await settle(2000);
    expect(container.querySelectorAll('[data-message-id="s1"]')).toHaveLength(1);
    expect((screen.getByPlaceholderText("Message everyone...") as HTMLInputElement).value).toBe("");
  });
});

describe("sending and showing in the interface language", () => {
  it("in German the typed text goes to English first and is sent as such", async () => {
    localStorage.setItem("kivo-lang", "de");
    backend((url) => (url.pathname === "/api/translate" ? json({ translated: "Hello" }) : null));
    await renderPanel();
    const input = screen.getByPlaceholderText("Message everyone...");
    fireEvent.change(input, { target: { value: " Hallo " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await settle(0);
    expect(requests("/api/translate").map((r) => r.body)).toEqual([{ text: "Hallo", source: "de", target: "en" }]);
    expect(requests("/api/mesh/chat").map((r) => r.body)).toEqual([
      { sender_name: "Ana", sender_role: "medic", message: "Hello", target_name: "" },
    ]);
  });

  it("in English neither sending nor showing calls a translation", async () => {
    chat = [msg("a")];
    backend();
    await renderPanel();
    const input = screen.getByPlaceholderText("Message everyone...");
    fireEvent.change(input, { target: { value: "Hello" } });
    fireEvent.click(screen.getByText("➤"));
    await settle(2000);
    expect(seen.filter((r) => r.url.includes("/api/translate"))).toEqual([]);
  });

  it("translates others' messages in one batch, once, and shows the stored text beneath", async () => {
    localStorage.setItem("kivo-lang", "de");
    chat = [
      msg("a", { message: "Water at noon" }),
      msg("bb", { sender_name: "Ana", message: "mine" }),
      msg("ccc", { sender_name: "Ana", sender_role: "system", message: "📢 ANNOUNCEMENT: Drill" }),
      msg("dddd", { message: "  " }),
    ];
    backend((url) =>
      url.pathname === "/api/translate/batch" ? json({ translations: ["Wasser am Mittag", "📢 ANNOUNCEMENT: Übung"] }) : null,
    );
    const { container } = await renderPanel();
    await settle(4000);
    expect(requests("/api/translate/batch").map((r) => r.body)).toEqual([
      { texts: ["Water at noon", "📢 ANNOUNCEMENT: Drill"], source: "en", target: "de" },
    ]);
    expect(container.querySelector('[data-message-id="a"] .chat-text')?.textContent).toBe("Wasser am MittagWater at noon");
    expect(container.querySelector('[data-message-id="ccc"] .chat-text')?.textContent).toBe(
      "📢 ANNOUNCEMENT: Übung📢 ANNOUNCEMENT: Drill",
    );
  });

  it("a failed batch marks its messages as processed", async () => {
    localStorage.setItem("kivo-lang", "de");
    chat = [msg("a")];
    backend((url) => (url.pathname === "/api/translate/batch" ? Promise.reject(new TypeError("down")) : null));
    await renderPanel();
    await settle(6000);
    expect(requests("/api/translate/batch")).toHaveLength(1);
  });
});

describe("attachments", () => {
  it.each([
    ["/api/mesh/chat/attachments/17_photo.PNG", "img"],
    ["/api/mesh/chat/attachments/17_report.pdf", "file"],
    ["javascript:alert(1)", "text"],
    ["https://elsewhere.example/x.png", "text"],
  ])("%s is shown as %s", async (url, kind) => {
    chat = [msg("a", { message: "", attachment_url: url, attachment_name: "17_file" })];
    backend((u) => (u.pathname.startsWith("/api/mesh/chat/attachments/") ? new Response("x") : null));
    // reading a response body needs the real event loop
    vi.useRealTimers();
    const { container, unmount } = await renderPanel();
    if (kind === "img") await vi.waitFor(() => expect(container.querySelector('[data-message-id="a"] img')).not.toBeNull());
    const bubble = container.querySelector('[data-message-id="a"]')!;
    const image = bubble.querySelector("img");
    const file = bubble.querySelector(".chat-attachment-file");
    const text = bubble.querySelector(".chat-attachment-text");
    expect({ image: !!image, file: !!file, text: !!text }).toEqual({ image: kind === "img", file: kind === "file", text: kind === "text" });
    expect(bubble.querySelector('a[href^="javascript:"], a[href^="http"], img[src^="http"], img[src^="/"]')).toBeNull();
    if (kind === "img") {
      expect(image!.getAttribute("src")).toBe("blob:kivo/0");
      expect(image!.closest("a")?.getAttribute("download")).toBe("17_file");
      const fetched = seen.find((r) => r.url.endsWith(url));
      expect(fetched?.headers.authorization).toBe("Bearer FS-1");
      unmount();
      expect(objectUrls.revoked).toEqual(["blob:kivo/0"]);
    }
    if (kind === "file") expect(file!.textContent).toBe("📎 17_file");
    if (kind === "text") expect(text!.textContent).toBe("📎 17_file");
  });

  it("uploads the file first and then posts the message; a refused upload posts nothing", async () => {
    let refuse = false;
    backend((url) => {
      if (url.pathname === "/api/mesh/chat/upload")
        return refuse ? json({ error: "too big" }, 413, "Payload Too Large") : json({ url: "/api/mesh/chat/attachments/9_a.png", filename: "9_a.png" });
      return null;
    });
    const { container } = await renderPanel();
    const picker = container.querySelector<HTMLInputElement>('input[type="file"]')!;
    expect(picker.accept).toBe("image/*,.pdf,.doc,.docx");
    fireEvent.change(picker, { target: { files: [new File(["x"], "a.png", { type: "image/png" })] } });
    await settle(0);
    expect(requests("/api/mesh/chat/upload")[0]?.body).toBeInstanceOf(FormData);
    expect(requests("/api/mesh/chat").map((r) => r.body)).toEqual([
      { sender_name: "Ana", sender_role: "medic", message: "", target_name: "", attachment_url: "/api/mesh/chat/attachments/9_a.png", attachment_name: "9_a.png" },
    ]);
    refuse = true;
    fireEvent.change(picker, { target: { files: [new File(["x"], "b.png", { type: "image/png" })] } });
    await settle(0);
    expect(requests("/api/mesh/chat")).toHaveLength(1);
  });
});

describe("board details", () => {
  it("a quote of a message no longer listed is not shown; the reply is", async () => {
    chat = [msg("a", { reply_to: "gone", message: "yes" }), msg("bb", { reply_to: "a", message: "ok" })];
    backend();
    const { container } = await renderPanel();
    expect(container.querySelector('[data-message-id="a"] .chat-quote')).toBeNull();
    expect(container.querySelector('[data-message-id="a"] .chat-text')?.textContent).toBe("yes");
    expect(container.querySelector('[data-message-id="bb"] .chat-quote')?.textContent).toBe("Ben: yes");
  });

  it("the leader clears the board after confirmation", async () => {
    localStorage.setItem("kivo-mesh-mode", "leader");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    chat = [msg("a")];
    backend();
    const { container } = await renderPanel();
    fireEvent.click(screen.getByTitle("Show conversations"));
    fireEvent.click(screen.getByTitle("Clear the message board"));
    await settle(0);
    expect(requests("/api/mesh/chat", "DELETE")).toHaveLength(1);
    expect(container.querySelector("[data-message-id]")).toBeNull();
  });

  it("reacting sends the emoji with the device's name", async () => {
    chat = [msg("a")];
    backend();
    await renderPanel();
    fireEvent.click(screen.getByTitle("React"));
    fireEvent.click(screen.getByText("🩹"));
    await settle(0);
    expect(requests("/api/mesh/chat/a/react").map((r) => r.body)).toEqual([
      { messageId: "a", emoji: "🩹", memberName: "Ana" },
    ]);
  });
});

describe("the Communication tab's unread count", () => {
  it("counts what was added since the tab was last open", async () => {
    chat = [msg("a"), msg("bb", { target_name: "ana" }), msg("ccc", { target_name: "Cleo" })];
    backend();
    expect(await m.unreadChatCount(false)).toBe(2);
    expect(await m.unreadChatCount(true)).toBe(0);
    expect(localStorage.getItem("kivo-mesh-last-seen-msgs")).toBe("2");
    chat = [...chat, msg("dddd"), msg("eeeee")];
    expect(await m.unreadChatCount(false)).toBe(2);
  });
});
