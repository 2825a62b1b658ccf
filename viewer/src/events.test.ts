// The shared message module and its hook: subscriptions that come and go in any order, owned topics, a
// handler that throws, and the hook's subscription across renders.
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let events: typeof import("./events");
let useSubscription: typeof import("./useSubscription").useSubscription;

beforeEach(async () => {
  vi.resetModules();
  events = await import("./events");
  ({ useSubscription } = await import("./useSubscription"));
});

afterEach(() => cleanup());

const message = (n: number) => ({ type: "task_update", n });

describe("subscribe and publish", () => {
  it.each([
    ["first", 0, ["b", "c"]],
    ["middle", 1, ["a", "c"]],
    ["last", 2, ["a", "b"]],
  ])("removing the %s of three leaves the other two, in their order", (_, removed, left) => {
    const heard: string[] = [];
    const stops = ["a", "b", "c"].map((name) => events.subscribe("kivo-task-update", () => heard.push(name)));
    stops[removed]!();
    events.publish("kivo-task-update", message(1));
    expect(heard).toEqual(left);
  });

  it("the same function subscribed twice is two subscriptions, each removed by its own unsubscribe", () => {
    const handler = vi.fn();
    const first = events.subscribe("kivo-task-update", handler);
    const second = events.subscribe("kivo-task-update", handler);
    events.publish("kivo-task-update", message(1));
    first();
    first();
    events.publish("kivo-task-update", message(2));
    second();
    events.publish("kivo-task-update", message(3));
    expect(handler.mock.calls).toEqual([[message(1)], [message(1)], [message(2)]]);
  });

  it("a topic reaches only its own subscribers, with the payload as published", () => {
    const tasks = vi.fn();
    const devices = vi.fn();
    events.subscribe("kivo-task-update", tasks);
    events.subscribe("devices-changed", devices);
    events.publish("devices-changed", { message: { type: "client_left" }, fromOther: false });
    events.publish("kivo-inventory-update");
    expect(tasks).not.toHaveBeenCalled();
    expect(devices.mock.calls).toEqual([[{ message: { type: "client_left" }, fromOther: false }]]);
  });

  it("a handler that throws is logged and the ones after it still hear the message", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const heard: string[] = [];
    events.subscribe("kivo-call-signal", () => heard.push("a"));
    events.subscribe("kivo-call-signal", () => {
      throw new Error("broken screen");
    });
    events.subscribe("kivo-call-signal", () => heard.push("c"));
    expect(() => events.publish("kivo-call-signal", { type: "call_end" })).not.toThrow();
    expect(heard).toEqual(["a", "c"]);
    expect(errors.mock.calls.map((call) => [call[0], String(call[1])])).toEqual([
      ["[events] A kivo-call-signal handler failed:", "Error: broken screen"],
    ]);
  });

  it("one that unsubscribes another during a message keeps it from hearing that message", () => {
    const heard: string[] = [];
    let stopB = () => {};
    events.subscribe("kivo-task-update", () => {
      heard.push("a");
      stopB();
    });
    stopB = events.subscribe("kivo-task-update", () => heard.push("b"));
    events.publish("kivo-task-update", message(1));
    events.publish("kivo-task-update", message(2));
    expect(heard).toEqual(["a", "a"]);
  });

  it("one subscribed during a message hears from the next message on", () => {
    const heard: number[] = [];
    events.subscribe("kivo-task-update", (payload) => {
      if (payload.n === 1) events.subscribe("kivo-task-update", (later) => heard.push(later.n as number));
    });
    events.publish("kivo-task-update", message(1));
    events.publish("kivo-task-update", message(2));
    expect(heard).toEqual([2]);
  });

  it.each(["emergency", "announcement", "alert", "call-request", "call-closed"] as const)(
    "%s reaches only the newest live subscriber, and the one before it once that goes, in any order",
    (topic) => {
      const heard: string[] = [];
      const stopA = events.subscribe(topic, () => heard.push("a"));
      const stopB = events.subscribe(topic, () => heard.push("b"));
      const stopC = events.subscribe(topic, () => heard.push("c"));
      events.publish(topic, { type: topic });
      stopA();
      events.publish(topic, { type: topic });
      stopC();
      events.publish(topic, { type: topic });
      stopB();
      events.publish(topic, { type: topic });
      expect(heard).toEqual(["c", "c", "b"]);
    },
  );
});

describe("useSubscription", () => {
  it("subscribes once while mounted, calls the latest render's handler, and stops on unmount", () => {
    const heard: string[] = [];
    const hook = renderHook(({ label }) => useSubscription("kivo-inventory-update", () => heard.push(label)), {
      initialProps: { label: "first" },
    });
    act(() => events.publish("kivo-inventory-update"));
    hook.rerender({ label: "second" });
    act(() => events.publish("kivo-inventory-update"));
    hook.unmount();
    act(() => events.publish("kivo-inventory-update"));
    expect(heard).toEqual(["first", "second"]);
  });
});

// Never called: the typecheck refuses each line below that the directive marks.
export function wrongPayloads(): void {
  // @ts-expect-error the device topic carries the message and whether another device joined
  events.publish("devices-changed", { type: "client_left" });
  // @ts-expect-error a hub topic needs its message
  events.publish("kivo-task-update");
  // @ts-expect-error no such topic
  events.publish("task-updated", { type: "task_update" });
  // @ts-expect-error the handler's payload is the topic's own
  events.subscribe("kivo-inventory-update", (payload: { type: string }) => payload.type);
  events.subscribe("devices-changed", ({ message, fromOther }) => {
    // @ts-expect-error fromOther is a boolean
    const text: string = fromOther;
    return [message.type, text];
  });
}
