// The portal against a scripted conductor and hub socket: calling for help, following the
// request through hub events, cancelling, reconnecting, and declining a call.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { FakeSocket, installMedia } from "../testing/fakeMedia";
import { LanguageProvider } from "../i18n";
import { headline, mergeAssistanceTask, type AssistanceTask } from "./assistance";

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("mergeAssistanceTask", () => {
  const a = { id: "a", status: "open", created_at: "2026-01-01T10:00:00Z" };
  const b = { id: "b", status: "done", created_at: "2026-01-01T09:00:00Z" };
  it.each([
    ["a new task goes first when newest", [b], a, ["a:open", "b:done"]],
    ["an older new task sorts behind", [a], b, ["a:open", "b:done"]],
    ["the same id is replaced", [a, b], { ...a, status: "assigned" }, ["a:assigned", "b:done"]],
    ["updated_at stands in for an empty created_at", [a], { id: "c", status: "open", created_at: "", updated_at: "2026-01-01T11:00:00Z" }, ["c:open", "a:open"]],
  ])("%s", (_name, list, task, expected) => {
    expect(mergeAssistanceTask(list as AssistanceTask[], task as AssistanceTask).map((t) => t.id + ":" + t.status)).toEqual(expected);
  });
});

describe("headline", () => {
  it.each([
    [null, "Ready when you need help."],
    [{ status: "open" }, "Your request was sent."],
    [{ status: "assigned", assignee_name: "Mira" }, "Mira is responding."],
    [{ status: "assigned" }, "A caregiver is responding."],
    [{ status: "in_progress", assignee_name: "Mira" }, "Mira is helping now."],
    [{ status: "done" }, "Your request was completed."],
    [{ status: "cancelled" }, "Your request was cancelled."],
    [{ status: "paused" }, "Request status updated."],
  ])("%o reads %s", (task, text) => {
    expect(headline(task === null ? null : ({ id: "x", ...task } as AssistanceTask))).toBe(text);
  });
});

describe("PatientPortal", () => {
  let seen: SeenRequest[];
  let posted: ReturnType<typeof deferred<Response>> | null;
  const task = (over: Partial<AssistanceTask>): AssistanceTask => ({
    id: "T-1",
    status: "open",
    patient_id: "PAT-1",
    created_at: "2026-01-01T10:05:00Z",
    ...over,
  });

  beforeEach(() => {
    vi.useFakeTimers();
    installMedia();
    localStorage.setItem("kivo-mesh-name", "Rosa");
    localStorage.setItem("kivo-mesh-role", "patient");
    localStorage.setItem("kivo-patient-id", "PAT-1");
    localStorage.setItem("kivo-mesh-client-id", "client 1");
    sessionStorage.setItem("kivo-field-session-token", "FS-1");
    posted = null;
    seen = fakeFetch((request) => {
      const url = new URL(request.url);
      if (url.pathname.startsWith("/locales/")) return new Response("{}", { status: 404 });
      if (url.pathname === "/api/patient/me") return json({ patient_id: "PAT-1", name: "Rosa", status: "active", language: "en", location: "ward-1 · R2" });
      if (url.pathname === "/api/patient/tasks" && request.method === "GET") return json([]);
      if (url.pathname === "/api/patient/tasks" && request.method === "POST") {
        posted = deferred<Response>();
        return posted.promise;
      }
      if (url.pathname === "/api/patient/tasks/T-1" && request.method === "PUT") return json(task({ status: "cancelled" }));
      return json({});
    });
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    localStorage.clear();
    sessionStorage.clear();
  });

  async function mount() {
    const { PatientPortal } = await import("./PatientPortal");
    render(
      <LanguageProvider>
        <PatientPortal />
      </LanguageProvider>,
    );
    await settle();
  }
  const socket = () => FakeSocket.made[FakeSocket.made.length - 1]!;
  const callButton = () => document.querySelector(".portal-call") as HTMLButtonElement;

  it("opens its hub socket, announces the patient and shows the identity", async () => {
    await mount();
    expect(socket().url).toBe("ws://localhost:3000/ws/client%201?join=FS-1");
    socket().open();
    await settle();
    expect(socket().frames()).toEqual([{ type: "set_name", name: "Rosa", role: "patient" }]);
    expect(document.querySelector(".portal-who")!.textContent).toBe("Rosa · ward-1 · R2");
    expect(document.querySelector(".portal-connection")!.textContent).toBe("● CONNECTED");
  });

  it("calls once for urgent help with a UUID and follows the request to its responder", async () => {
    await mount();
    socket().open();
    fireEvent.click(screen.getByText("Urgent help"));
    expect(callButton().style.background).toBe("rgb(231, 76, 60)");
    expect(callButton().style.color).toBe("rgb(255, 255, 255)");
    fireEvent.click(callButton());
    fireEvent.click(callButton());
    await settle();
    const posts = seen.filter((r) => r.method === "POST");
    expect(posts.length).toBe(1);
    const body = posts[0]!.body as { request_id: string; assistance_type: string };
    expect(Object.keys(body)).toEqual(["request_id", "assistance_type"]);
    expect(body.request_id).toMatch(UUID);
    expect(body.assistance_type).toBe("urgent");
    expect(callButton().textContent).toBe("Sending…");
    posted!.resolve(json(task({ priority: "urgent" })));
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Your request was sent.");
    expect(callButton()).toBeNull();

    socket().receive({ type: "task_update", task: task({ id: "T-9", patient_id: "PAT-2", status: "assigned", assignee_name: "Other", created_at: "2026-01-01T11:00:00Z" }) });
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Your request was sent.");

    socket().receive({ type: "task_update", task: task({ status: "assigned", assignee_name: "Mira" }) });
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Mira is responding.");
    expect(screen.getByText("Cancel request")).toBeTruthy();

    socket().receive({ type: "task_update", task: task({ status: "in_progress", assignee_name: "Mira" }) });
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Mira is helping now.");
    expect(screen.queryByText("Cancel request")).toBeNull();
  });

  it("cancels an open request with a PUT and offers the choice again", async () => {
    seen = fakeFetch((request) => {
      const url = new URL(request.url);
      if (url.pathname === "/api/patient/me") return json({ patient_id: "PAT-1", name: "Rosa", status: "active", language: "en", location: "" });
      if (url.pathname === "/api/patient/tasks" && request.method === "GET") return json([task({})]);
      if (url.pathname === "/api/patient/tasks/T-1") return json(task({ status: "cancelled" }));
      return json({});
    });
    await mount();
    expect(document.querySelector(".portal-who")!.textContent).toBe("Rosa");
    fireEvent.click(screen.getByText("Cancel request"));
    await settle();
    expect(seen.filter((r) => r.method === "PUT").map((r) => new URL(r.url).pathname)).toEqual(["/api/patient/tasks/T-1"]);
    expect(screen.getByRole("heading").textContent).toBe("Your request was cancelled.");
    expect(callButton().disabled).toBe(false);
  });

  it.each([
    ["identity", "/api/patient/me", "Patient identity failed (HTTP 403)"],
    ["history", "/api/patient/tasks", "Assistance history failed (HTTP 403)"],
  ])("shows a refused %s as the error line", async (_name, refused, text) => {
    fakeFetch((request) => {
      const url = new URL(request.url);
      if (url.pathname === refused) return json({ error: "no" }, 403);
      if (url.pathname === "/api/patient/me") return json({ patient_id: "PAT-1", name: "Rosa", status: "active", language: "en", location: "" });
      return json([]);
    });
    await mount();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  it("shows OFFLINE when the socket drops and reconnects 2 s later", async () => {
    await mount();
    const first = socket();
    first.open();
    first.readyState = 3;
    first.onclose?.();
    await settle();
    expect(document.querySelector(".portal-connection")!.textContent).toBe("● OFFLINE");
    await settle(1999);
    expect(FakeSocket.made.length).toBe(1);
    await settle(1);
    expect(FakeSocket.made.length).toBe(2);
    socket().open();
    await settle();
    expect(document.querySelector(".portal-connection")!.textContent).toBe("● CONNECTED");
  });

  it("declines an incoming call with a call_reject to the caller", async () => {
    await mount();
    socket().open();
    socket().receive({ type: "call_request", caller_name: "Dr Ade", source_id: "resp-1", call_id: "C-1", call_type: "video" });
    await settle();
    expect(screen.getByRole("dialog").textContent).toBe("📹Dr Ade is callingVideo callDeclineAnswer");
    fireEvent.click(screen.getByText("Decline"));
    await settle();
    expect(socket().frames().slice(1)).toEqual([
      { type: "call_reject", target_id: "resp-1", target_name: "Dr Ade", caller_name: "Rosa", caller_role: "patient", call_type: "video", call_id: "C-1" },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
