// The page's hub connection: one socket for every network component, its announcements,
// retries and what each pushed message does.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeFetch, json, type SeenRequest } from "../testing/fakeBackend";
import { fieldSession, rosterMember } from "../testing/records";
import type { RosterMember } from "../bridge";

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made: FakeSocket[] = [];
  readyState = FakeSocket.CONNECTING;
  sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = FakeSocket.CLOSED;
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  drop() {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.();
  }
  push(message: unknown) {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }
}

type Hub = typeof import("./hub");

let seen: SeenRequest[];
let played: { src: string; volume: number }[];

async function loadHub(): Promise<Hub> {
  vi.resetModules();
  return import("./hub");
}

function backend(extra: (url: URL, request: SeenRequest) => Response | null = () => null) {
  seen = fakeFetch((request) => {
    const url = new URL(request.url);
    const answer = extra(url, request);
    if (answer) return answer;
    if (url.pathname === "/api/session") return json({ access_token: "FS-1" });
    if (url.pathname === "/api/roster" && request.method === "POST") return json(rosterMember(request.body as Partial<RosterMember>));
    if (url.pathname === "/api/mesh/clients" || url.pathname === "/api/roster") return json([]);
    return json({});
  });
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  FakeSocket.made = [];
  played = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal(
    "Audio",
    class {
      volume = 1;
      constructor(readonly src: string) {}
      play() {
        played.push({ src: this.src, volume: this.volume });
        return Promise.resolve();
      }
    },
  );
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  backend();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

describe("one socket per page", () => {
  it("a join link with the hidden and a visible network component opens one socket with the stored id", async () => {
    window.history.replaceState(null, "", "/?name=Ana&role=medic&join=JOIN-1");
    vi.resetModules();
    const identity = await import("./identity");
    identity.consumeJoinLink(window.location.search);
    const { NetworkPanel } = await import("./NetworkPanel");
    render(
      <>
        <NetworkPanel variant="hidden" />
        <NetworkPanel variant="full" />
      </>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    const id = localStorage.getItem("kivo-mesh-client-id")!;
    expect(id).toMatch(/^node-[0-9a-z]+-[0-9a-z]{4}$/);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://localhost:3000/ws/" + id + "?join=FS-1"]);
    const session = seen.filter((r) => r.url.endsWith("/api/session"));
    expect(session.map((r) => r.body)).toEqual([{ client_id: id }]);
    expect(session[0]?.headers.authorization).toBe("Bearer JOIN-1");
    // the link leaves the address and the marker is gone
    expect(window.location.search).toBe("");
    expect(sessionStorage.getItem("kivo-qr-join")).toBeNull();

    const socket = FakeSocket.made[0]!;
    socket.open();
    expect(socket.sent).toEqual([{ type: "set_name", name: "Ana", role: "medic" }]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4999);
    });
    expect(socket.sent).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(socket.sent.at(-1)).toEqual({ type: "ping" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(socket.sent).toEqual([
      { type: "set_name", name: "Ana", role: "medic" },
      { type: "ping" },
      { type: "ping" },
    ]);

    // after 2 s of confirming the device enters itself in the roster and becomes a client
    const added = seen.filter((r) => r.url.endsWith("/api/roster") && r.method === "POST");
    expect(added.map((r) => r.body)).toEqual([
      { id, name: "Ana", role: "medic", skills: [], status: "online", assigned_task: "", notes: "" },
    ]);
    expect(localStorage.getItem("kivo-mesh-mode")).toBe("client");
    expect(FakeSocket.made).toHaveLength(1);
  });

  it("announces an empty name as Volunteer and the role as responder when none is stored", async () => {
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    const hub = await loadHub();
    await hub.connectMeshHub("node-x-abcd");
    await hub.connectMeshHub("node-x-abcd");
    expect(FakeSocket.made).toHaveLength(1);
    FakeSocket.made[0]!.open();
    expect(FakeSocket.made[0]!.sent).toEqual([{ type: "set_name", name: "Volunteer", role: "responder" }]);
  });

  it("without admission opens no socket and logs the failure", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem("kivo-mesh-client-id", "node-x-abcd");
    const hub = await loadHub();
    await hub.connectMeshHub("node-x-abcd");
    expect(FakeSocket.made).toHaveLength(0);
    expect(errors.mock.calls[0]?.[0]).toBe("[Mesh] Field admission failed:");
    expect(hub.hubStatus()).toMatchObject({ connected: false, reconnecting: false });
  });
});

describe("retries", () => {
  it("reconnects 5 s after a close, at most 50 times; a disconnect schedules none", async () => {
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const hub = await loadHub();
    await hub.connectMeshHub("node-x-abcd");
    FakeSocket.made[0]!.open();
    FakeSocket.made[0]!.drop();
    expect(info).toHaveBeenLastCalledWith("[Mesh] Reconnecting (1/50)...");
    expect(hub.hubStatus()).toEqual({ connected: false, reconnecting: true, attempt: 1 });
    await vi.advanceTimersByTimeAsync(4999);
    expect(FakeSocket.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.made).toHaveLength(2);

    for (let i = 1; i < 60; i++) {
      FakeSocket.made.at(-1)!.drop();
      await vi.advanceTimersByTimeAsync(5000);
    }
    // the first socket and 50 retries; the 51st close gives up
    expect(FakeSocket.made).toHaveLength(51);
    expect(info).toHaveBeenCalledWith("[Mesh] Reconnecting (50/50)...");
    expect(hub.hubStatus()).toMatchObject({ connected: false, reconnecting: false });

    // an open socket resets the count; an operator's disconnect then retries nothing
    await hub.connectMeshHub("node-x-abcd");
    FakeSocket.made.at(-1)!.open();
    hub.disconnectMeshHub();
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeSocket.made).toHaveLength(52);
    await hub.connectMeshHub("node-x-abcd");
    FakeSocket.made.at(-1)!.drop();
    expect(info).toHaveBeenLastCalledWith("[Mesh] Reconnecting (1/50)...");
  });
});

describe("pushed messages", () => {
  const me = { name: "Ana", clientId: "node-me" };

  it.each([
    ["own message", { type: "chat", sender_name: " ana ", target_name: "" }, []],
    ["targeted at another name", { type: "chat", sender_name: "Ben", target_name: "Cleo" }, []],
    ["broadcast from another name", { type: "chat", sender_name: "Ben" }, [0.15]],
    ["targeted at this device", { type: "chat", sender_name: "Ben", target_name: "ANA" }, [0.15]],
    ["a new task", { type: "new_task_notify", task: { id: "t" } }, [0.25]],
    ["a task update", { type: "task_update", task: { id: "t" } }, []],
    ["the hub's pong", { type: "pong" }, []],
  ])("sound for %s", async (_, message, volumes) => {
    const hub = await loadHub();
    hub.dispatchHubMessage(message, me);
    expect(played).toEqual(volumes.map((volume) => ({ src: "/data/sounds/message%20alert.wav", volume })));
  });

  it.each([
    ["new_task_notify", ["kivo-task-update"]],
    ["task_update", ["kivo-task-update"]],
    ["task_complete", ["kivo-task-update"]],
    ["call_accept", ["kivo-call-signal"]],
    ["call_reject", ["kivo-call-signal", "call-closed"]],
    ["call_end", ["kivo-call-signal", "call-closed"]],
    ["webrtc_offer", ["kivo-call-signal"]],
    ["webrtc_answer", ["kivo-call-signal"]],
    ["webrtc_ice", ["kivo-call-signal"]],
    ["call_request", ["call-request"]],
    ["emergency", ["emergency"]],
    ["announcement", ["announcement"]],
    ["alert", ["alert"]],
    ["pong", []],
    ["chat", []],
    ["something_else", []],
  ] as const)("%s is published as %j", async (type, topics) => {
    const hub = await loadHub();
    const events = await import("../events");
    const heard: [string, unknown][] = [];
    const names = ["kivo-task-update", "kivo-call-signal", "call-closed", "call-request", "emergency", "announcement", "alert"] as const;
    const stops = names.map((name) => events.subscribe(name, (payload) => heard.push([name, payload])));
    const message = { type, task: { id: "t1" }, from: "node-b" };
    hub.dispatchHubMessage(message, me);
    for (const stop of stops) stop();
    expect(heard).toEqual(topics.map((topic) => [topic, message]));
  });

  it("client_joined tells whether another device joined", async () => {
    const hub = await loadHub();
    const events = await import("../events");
    const calls: [unknown, boolean][] = [];
    events.subscribe("devices-changed", ({ message, fromOther }) => calls.push([message.type, fromOther]));
    hub.dispatchHubMessage({ type: "client_joined", client_id: "node-me" }, me);
    hub.dispatchHubMessage({ type: "client_joined", client_id: "node-b" }, me);
    hub.dispatchHubMessage({ type: "client_left", client_id: "node-b" }, me);
    expect(calls).toEqual([
      ["client_joined", false],
      ["client_joined", true],
      ["client_left", false],
    ]);
  });

  it("a frame that is not JSON is logged and the socket stays", async () => {
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const hub = await loadHub();
    await hub.connectMeshHub("node-me");
    const socket = FakeSocket.made[0]!;
    socket.open();
    socket.push("not json{");
    expect(errors.mock.calls[0]?.[0]).toBe("WS onmessage handling error:");
    expect(hub.hubStatus().connected).toBe(true);
  });

  it("sends a kivo-call-send once however often the listener is installed, and only on an open socket", async () => {
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    const hub = await loadHub();
    const { publish } = await import("../events");
    hub.installCallSendListener();
    hub.installCallSendListener();
    await hub.connectMeshHub("node-me");
    const socket = FakeSocket.made[0]!;
    publish("kivo-call-send", { type: "call_request", to: "x" });
    expect(socket.sent).toEqual([]);
    socket.open();
    publish("kivo-call-send", { type: "call_end", to: "x" });
    expect(socket.sent.slice(1)).toEqual([{ type: "call_end", to: "x" }]);
  });
});

describe("socket address", () => {
  it("in a browser carries the field-session credential as join", async () => {
    const { meshSocketUrl } = await import("../bridge");
    expect(meshSocketUrl("node a/b", "t&k")).toBe("ws://localhost:3000/ws/node%20a%2Fb?join=t%26k");
  });
});

describe("the network component's modes", () => {
  it("a client on a later page load registers itself once and uploads its picture", async () => {
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-role", "medic");
    localStorage.setItem("kivo-mesh-mode", "client");
    localStorage.setItem("kivo-mesh-client-id", "node-ana-0001");
    localStorage.setItem("kivo-mesh-avatar", "data:image/webp;base64,UklGRg==");
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    vi.resetModules();
    const { NetworkPanel } = await import("./NetworkPanel");
    render(
      <>
        <NetworkPanel variant="hidden" />
        <NetworkPanel variant="hidden" />
      </>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    const posts = seen.filter((r) => r.method === "POST");
    expect(posts.map((r) => new URL(r.url).pathname)).toEqual(["/api/roster", "/api/roster/node-ana-0001/avatar"]);
    expect(posts[0]?.body).toEqual({
      id: "node-ana-0001",
      name: "Ana",
      role: "medic",
      skills: [],
      status: "online",
      assigned_task: "",
      notes: "",
    });
    const file = (posts[1]?.body as FormData).get("file") as File;
    expect([file.name, file.type, file.size]).toEqual(["avatar.webp", "image/webp", 4]);
    expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://localhost:3000/ws/node-ana-0001?join=FS-9"]);
    // devices and roster every 3 s, from each instance
    const polls = () => seen.filter((r) => r.url.endsWith("/api/mesh/clients")).length;
    const before = polls();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(polls() - before).toBe(2);
  });

  it("a member already in the roster is not added again", async () => {
    backend((url) =>
      url.pathname === "/api/roster"
        ? json([{ id: "node-ana-0001", name: "Ana", role: "medic", skills: [], status: "online", assigned_task: "", notes: "" }])
        : null,
    );
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-mode", "client");
    localStorage.setItem("kivo-mesh-client-id", "node-ana-0001");
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    vi.resetModules();
    const { NetworkPanel } = await import("./NetworkPanel");
    render(<NetworkPanel variant="hidden" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(seen.filter((r) => r.method === "POST")).toEqual([]);
  });

  it("a device joining reaches the network component that stays when the one mounted before it goes", async () => {
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-mode", "client");
    localStorage.setItem("kivo-mesh-client-id", "node-ana-0001");
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    vi.resetModules();
    const { NetworkPanel } = await import("./NetworkPanel");
    const hidden = render(<NetworkPanel variant="hidden" />);
    render(<NetworkPanel variant="full" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    const socket = FakeSocket.made[0]!;
    socket.open();
    const deviceReads = () => seen.filter((r) => r.url.endsWith("/api/mesh/clients")).length;
    const before = deviceReads();
    act(() => socket.push({ type: "client_joined", client_id: "node-ben-0002" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    // both components read the device list again
    expect(deviceReads() - before).toBe(2);

    hidden.unmount();
    const left = deviceReads();
    act(() => socket.push({ type: "client_joined", client_id: "node-cleo-0003" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(deviceReads() - left).toBe(1);
  });

  it("reset closes the socket without a retry, forgets the mode and tells the root", async () => {
    localStorage.setItem("kivo-mesh-name", "Ana");
    localStorage.setItem("kivo-mesh-mode", "client");
    localStorage.setItem("kivo-mesh-client-id", "node-ana-0001");
    sessionStorage.setItem("kivo-field-session-token", "FS-9");
    vi.resetModules();
    const { useNetwork } = await import("./NetworkPanel");
    const { subscribe } = await import("../events");
    let network: ReturnType<typeof useNetwork> | null = null;
    const Probe = () => {
      network = useNetwork();
      return null;
    };
    render(<Probe />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    FakeSocket.made[0]!.open();
    const disconnected = vi.fn();
    const stop = subscribe("kivo-mesh-disconnected", disconnected);
    act(() => network!.reset());
    stop();
    expect(disconnected).toHaveBeenCalledTimes(1);
    expect(network!.mode).toBe("setup");
    expect(localStorage.getItem("kivo-mesh-mode")).toBeNull();
    expect([localStorage.getItem("kivo-mesh-name"), localStorage.getItem("kivo-mesh-client-id")]).toEqual(["Ana", "node-ana-0001"]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30000);
    });
    expect(FakeSocket.made).toHaveLength(1);
  });

  it("in the desktop window creating the mesh makes the leader on the loopback hub", async () => {
    const { fakeShell, removeShell } = await import("../testing/fakeBackend");
    fakeShell((name) =>
      name === "mesh_clients" || name === "list_roster" ? [] : name === "desktop_field_session" ? fieldSession({ access_token: "D-1" }) : null,
    );
    const stop = vi.fn();
    Object.defineProperty(navigator, "mediaDevices", {
      value: { getUserMedia: async () => ({ getTracks: () => [{ stop }, { stop }] }) },
      configurable: true,
    });
    try {
      vi.resetModules();
      const { useNetwork } = await import("./NetworkPanel");
      const { subscribe } = await import("../events");
      let network: ReturnType<typeof useNetwork> | null = null;
      const Probe = () => {
        network = useNetwork();
        return null;
      };
      render(<Probe />);
      const activated = vi.fn();
      const stopActivated = subscribe("kivo-mesh-activated", activated);
      await act(async () => {
        await network!.createMesh("  Lea ");
      });
      stopActivated();
      const id = localStorage.getItem("kivo-mesh-client-id")!;
      expect(stop).toHaveBeenCalledTimes(2);
      expect(activated).toHaveBeenCalledTimes(1);
      expect([localStorage.getItem("kivo-mesh-name"), localStorage.getItem("kivo-mesh-role"), localStorage.getItem("kivo-mesh-mode")]).toEqual([
        "Lea",
        "responder",
        "leader",
      ]);
      // the hub lets the window's page in by the window's own session
      expect(FakeSocket.made.map((s) => s.url)).toEqual(["ws://127.0.0.1:7779/ws/" + id + "?session=D-1"]);
    } finally {
      removeShell();
      Reflect.deleteProperty(navigator, "mediaDevices");
    }
  });
});
