// The components' way into the shared messages (events.ts).
import { useEffect, useRef } from "react";
import { subscribe, type Handler, type Topic } from "./events";

/**
 * Subscribes while the component is mounted. The subscription stays the same across renders;
 * each message reaches the handler of the latest render.
 */
export function useSubscription<T extends Topic>(topic: T, handler: Handler<T>): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(topic, (payload) => latest.current(payload)), [topic]);
}
