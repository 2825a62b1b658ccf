import { describe, expect, it } from "vitest";
import type { ChatMessage, RosterMember } from "../bridge";
import { lookup, type Translate } from "../i18n";
import { CHAT_ATTACHMENT_PREFIX, isSafeLocalPath, ROSTER_PREFIX } from "./authorizedMedia";
import {
  buildThreads,
  callableMembers,
  countForMe,
  isImageAttachment,
  localisePrefix,
  mergeMessages,
  previewText,
  visibleMessages,
} from "./chatRules";

function msg(id: string, sender: string, target: string, minute: number, text = id): ChatMessage {
  return {
    id,
    sender_name: sender,
    sender_role: "responder",
    message: text,
    target_name: target,
    timestamp: "2026-03-01T10:" + String(minute).padStart(2, "0") + ":00Z",
  };
}

function member(name: string, role: string, status: string): RosterMember {
  return { id: "id-" + name, name, role, skills: [], status, assigned_task: "", notes: "" };
}

describe("merging a poll", () => {
  it.each([
    ["appends and sorts by timestamp", [msg("b", "A", "", 2)], [msg("a", "A", "", 1), msg("c", "A", "", 3)], ["a", "b", "c"]],
    ["a message posted and then polled is listed once", [msg("a", "A", "", 1)], [msg("a", "A", "", 1)], ["a"]],
    ["the polled copy replaces the stored one", [msg("a", "A", "", 1, "old")], [msg("a", "A", "", 1, "new")], ["a"]],
    ["arrival order does not matter", [msg("c", "A", "", 3)], [msg("b", "A", "", 2), msg("a", "A", "", 1)], ["a", "b", "c"]],
  ])("%s", (_, known, incoming, ids) => {
    const merged = mergeMessages(known, incoming);
    expect(merged.map((m) => m.id)).toEqual(ids);
  });

  it("takes the reactions of the newer copy", () => {
    const known = [msg("a", "A", "", 1)];
    const polled = [{ ...msg("a", "A", "", 1), reactions: { "👍": ["Ben"] } }];
    expect(mergeMessages(known, polled)[0]?.reactions).toEqual({ "👍": ["Ben"] });
  });

  it("keeps the last 500 by timestamp: with 501 known the oldest goes", () => {
    const known: ChatMessage[] = [];
    for (let i = 1; i <= 500; i++) known.push({ ...msg("m" + i, "A", "", 0), timestamp: "2026-03-01T10:00:" + String(i).padStart(4, "0") });
    const oldest = { ...msg("m0", "A", "", 0), timestamp: "2026-03-01T09:59:59Z" };
    const merged = mergeMessages(known, [oldest]);
    expect(merged).toHaveLength(500);
    expect(merged[0]?.id).toBe("m1");
    expect(merged.some((m) => m.id === "m0")).toBe(false);
  });

  it("returns the same list for a poll that changes nothing", () => {
    const known = [msg("a", "A", "", 1), msg("b", "B", "", 2)];
    expect(mergeMessages(known, [msg("a", "A", "", 1), msg("b", "B", "", 2)])).toBe(known);
  });
});

describe("visible messages", () => {
  const all = [
    msg("board", "Ben", "", 1),
    msg("toMe", "Ben", "ana", 2),
    msg("fromMe", "Ana", "Ben", 3),
    msg("others", "Ben", "Cleo", 4),
    msg("cleoBoard", "Cleo", "", 5),
    msg("cleoToMe", "Cleo", "Ana", 6),
  ];
  it.each([
    ["responder, board", false, "", ["board", "toMe", "fromMe", "cleoBoard", "cleoToMe"]],
    ["responder, thread with Ben", false, "ben", ["board", "toMe", "fromMe"]],
    ["responder, thread with Cleo", false, "Cleo", ["cleoBoard", "cleoToMe"]],
    ["leader, board: everything, a direct message between others too", true, "", ["board", "toMe", "fromMe", "others", "cleoBoard", "cleoToMe"]],
    ["leader, thread with Ben", true, "BEN", ["board", "toMe", "fromMe"]],
    ["leader, thread with Cleo", true, "Cleo", ["cleoBoard", "cleoToMe"]],
  ])("%s", (_, leader, contact, ids) => {
    expect(visibleMessages(all, "Ana", contact, leader).map((m) => m.id)).toEqual(ids);
  });
});

describe("callable members", () => {
  it.each([
    ["the leader sees the connected others only", true, [member("Ana", "leader", "connected"), member("Ben", "medic", "online"), member("Cleo", "responder", "offline")], [], ["Ben"]],
    ["a responder with a connected leader", false, [member("Lea", "leader", "connected"), member("Ana", "responder", "online")], [], ["Lea"]],
    ["a responder with an offline leader gets it first as the base", false, [member("Lea", "leader", "offline"), member("Ben", "medic", "connected")], [], ["Lea", "Ben"]],
    ["without a leader in the roster, the first sender to this device", false, [], [msg("1", "Ana", "Ana", 1), msg("2", "Zed", "ana", 2)], ["Zed"]],
    ["with nobody known, Base", false, [], [], ["Base"]],
  ])("%s", (_, leader, roster, messages, names) => {
    const members = callableMembers(roster, messages, "Ana", leader);
    expect(members.map((m) => m.name)).toEqual(names);
  });

  it("the base entry is a connected leader with the fixed id", () => {
    expect(callableMembers([], [], "Ana", false)[0]).toMatchObject({ id: "leader-base", role: "leader", status: "connected" });
  });
});

describe("attachment addresses", () => {
  it.each([
    ["/api/mesh/chat/attachments/1700000000_photo.PNG", true],
    ["/api/mesh/chat/attachments/report.pdf", true],
    ["javascript:alert(1)", false],
    ["data:image/png;base64,AAAA", false],
    ["https://evil.example/x.png", false],
    ["//evil.example/api/mesh/chat/attachments/x.png", false],
    ["/api/mesh/chat/attachments//evil.example/x.png", false],
    ["/api/mesh/chat/attachments/../../session", false],
    ["/api/mesh/chat/attachments/%2e%2e/%2e%2e/session", false],
    ["/api/mesh/chat/attachments/..%2f..%2fsession", false],
    ["/api/mesh/chat/attachments/a\\b.png", false],
    ["/api/mesh/chat/attachments/%zz.png", false],
    ["/api/patients/p1/attachments/x.png", false],
    ["", false],
  ])("%s safe: %s", (url, safe) => {
    expect(isSafeLocalPath(url, CHAT_ATTACHMENT_PREFIX)).toBe(safe);
  });

  it.each([
    ["/api/roster/node-1/avatar", true],
    ["https://host/api/roster/node-1/avatar", false],
    [undefined, false],
  ])("avatar %s safe: %s", (url, safe) => {
    expect(isSafeLocalPath(url, ROSTER_PREFIX)).toBe(safe);
  });

  it.each([
    ["x.PNG", true],
    ["x.jpeg", true],
    ["x.Svg", true],
    ["x.pdf", false],
    ["x.png.pdf", false],
    ["x.docx", false],
  ])("%s is an image: %s", (url, image) => {
    expect(isImageAttachment(url)).toBe(image);
  });
});

describe("texts", () => {
  const t: Translate = (key, arg) =>
    lookup([{ "comms.announcement_prefix": "DURCHSAGE", "comms.emergency_prefix": "NOTFALL" }], key, arg);
  it.each([
    ["📢 ANNOUNCEMENT: Water at noon", "📢 DURCHSAGE: Water at noon"],
    ["🚨 EMERGENCY: Fire in ward B", "🚨 NOTFALL: Fire in ward B"],
    ["say 📢 ANNOUNCEMENT: later", "say 📢 ANNOUNCEMENT: later"],
    ["plain", "plain"],
  ])("%s reads %s", (text, shown) => {
    expect(localisePrefix(text, t)).toBe(shown);
  });

  it("cuts a preview to 60 characters and an ellipsis", () => {
    expect(previewText("x".repeat(60))).toBe("x".repeat(60));
    expect(previewText("x".repeat(61))).toBe("x".repeat(60) + "…");
  });
});

describe("threads", () => {
  it("lists the board, then one thread per other party, newest first, named after the roster", () => {
    const messages = [
      msg("1", "Ben", "", 1, "hello all"),
      msg("2", "ana", "ben", 2, "to ben"),
      msg("3", "Cleo", "Ana", 3, "from cleo"),
      msg("4", "Ben", "Ana", 4, "from ben"),
    ];
    const roster = [member("Benjamin", "medic", "connected"), member("BEN", "medic", "connected")];
    const threads = buildThreads(messages, roster, "Ana");
    expect(threads.map((th) => [th.id, th.name, th.role, th.last?.id])).toEqual([
      ["board", "", "", "1"],
      ["ben", "BEN", "medic", "4"],
      ["cleo", "Cleo", "responder", "3"],
    ]);
  });
});

describe("the Communication tab's count", () => {
  it("counts messages to everyone and to this device's name", () => {
    const messages = [msg("1", "Ben", "", 1), msg("2", "Ben", " ANA", 2), msg("3", "Ana", "Ben", 3), msg("4", "Ben", "Cleo", 4)];
    expect(countForMe(messages, "ana")).toBe(2);
  });
});
