// The readiness report, polled for the life of the page: 1,500 ms after each answer or failure.
import { useEffect, useState } from "react";
import type { Health } from "../bridge";
import { backendOrigin, invokeCommand, isNative } from "../bridge";

export const READINESS_PAUSE_MS = 1500;
// A backend that accepts the request and never answers must not stop the poll.
const ATTEMPT_LIMIT_MS = 10000;

export async function fetchHealth(signal?: AbortSignal): Promise<Health> {
  if (isNative) return invokeCommand("get_health");
  const response = await fetch(backendOrigin + "/health", { cache: "no-store", signal: signal ?? null });
  if (!response.ok) throw new Error("HTTP " + response.status);
  return (await response.json()) as Health;
}

function withinLimit<T>(work: Promise<T>, controller: AbortController): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error("readiness report timed out"));
    }, ATTEMPT_LIMIT_MS);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

/** The last readiness answer, or null before the first one; failures keep the last answer. */
export function useReadiness(): Health | null {
  const [health, setHealth] = useState<Health | null>(null);
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let controller: AbortController | undefined;
    const attempt = async () => {
      controller = new AbortController();
      try {
        const answer = await withinLimit(fetchHealth(controller.signal), controller);
        if (!stopped && answer && typeof answer === "object") {
          setHealth((previous) => (JSON.stringify(previous) === JSON.stringify(answer) ? previous : answer));
        }
      } catch {
        // the loading screen keeps the last answer
      }
      if (!stopped) timer = setTimeout(() => void attempt(), READINESS_PAUSE_MS);
    };
    void attempt();
    return () => {
      stopped = true;
      clearTimeout(timer);
      controller?.abort();
    };
  }, []);
  return health;
}
