// The page's shared messages: what the hub client, the call engine, the network component and
// the bridge tell the screens that care. Every topic has its payload type here, so a publisher
// and its subscribers cannot disagree on a message's shape without the typecheck noticing.
//
// Each subscription is its own entry, removed by its own unsubscribe: screens mount and unmount
// in any order without dropping or reviving another screen's handler. Publishing is synchronous,
// in the order of subscription, and a handler that throws is logged and does not keep the
// message from the handlers after it.
//
// Nothing here imports the UI library: the bridge publishes through this module and is also
// loaded where no component is (useSubscription.ts holds the components' hook).

/** One message from the mesh hub as it came off the socket. */
export type HubMessage = { type?: unknown; [field: string]: unknown };

export interface Topics {
  /** new_task_notify, task_update and task_complete from the hub */
  "kivo-task-update": HubMessage;
  /** the call engine's input: the hub's call signals, and call_accept_local with its stream */
  "kivo-call-signal": HubMessage;
  /** a call message for the hub socket of this page */
  "kivo-call-send": Record<string, unknown>;
  /** a device rings this one */
  "call-request": HubMessage;
  /** call_end and call_reject: the ringtone stops and the incoming-call banner goes */
  "call-closed": HubMessage;
  /** client_joined and client_left; `fromOther` tells a join of another device */
  "devices-changed": { message: HubMessage; fromOther: boolean };
  emergency: HubMessage;
  announcement: HubMessage;
  alert: HubMessage;
  /** this device created a mesh or joined one */
  "kivo-mesh-activated": undefined;
  /** this device left its mesh */
  "kivo-mesh-disconnected": undefined;
  /** a stock change was stored: inventory and dashboard views reload */
  "kivo-inventory-update": undefined;
}

export type Topic = keyof Topics;
export type Handler<T extends Topic> = (payload: Topics[T]) => void;

/**
 * Topics whose message one screen answers with something seen or heard (a card, a sound, a
 * system notification): only the newest live subscriber hears them, so a second mount never
 * doubles the alarm, and when it goes the one before it hears them again.
 */
const OWNED: ReadonlySet<Topic> = new Set<Topic>(["emergency", "announcement", "alert", "call-request", "call-closed"]);

interface Entry {
  handler: (payload: never) => void;
  live: boolean;
}

const subscribers = new Map<Topic, Entry[]>();

export function subscribe<T extends Topic>(topic: T, handler: Handler<T>): () => void {
  const entry: Entry = { handler: handler as (payload: never) => void, live: true };
  subscribers.set(topic, [...(subscribers.get(topic) ?? []), entry]);
  return () => {
    if (!entry.live) return;
    entry.live = false;
    const left = (subscribers.get(topic) ?? []).filter((e) => e !== entry);
    if (left.length) subscribers.set(topic, left);
    else subscribers.delete(topic);
  };
}

type PayloadArgs<T extends Topic> = undefined extends Topics[T] ? [payload?: Topics[T]] : [payload: Topics[T]];

export function publish<T extends Topic>(topic: T, ...[payload]: PayloadArgs<T>): void {
  // the list is replaced, never changed in place, so a handler that subscribes or unsubscribes
  // during the call changes the next message's audience, not this one's
  const entries = subscribers.get(topic) ?? [];
  const audience = OWNED.has(topic) ? entries.slice(-1) : entries;
  for (const entry of audience) {
    // one that unsubscribed during this message does not hear the rest of it
    if (!entry.live) continue;
    try {
      (entry.handler as Handler<T>)(payload as Topics[T]);
    } catch (error) {
      console.error(`[events] A ${topic} handler failed:`, error);
    }
  }
}
