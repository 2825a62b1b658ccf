// Speak mode's hook over one live session per screen; leaving the screen disposes of it.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { LiveSession } from "./liveSession";
import type { LiveSnapshot, LiveStart } from "./liveSession";

export interface LiveTranslation extends LiveSnapshot {
  start: (options: LiveStart) => Promise<void>;
  stop: (keepMicrophone?: boolean) => void;
  cancel: () => void;
  /** Listening, and neither translating nor playing. */
  listening: boolean;
  active: boolean;
}

export function useLiveTranslation(): LiveTranslation {
  const [session] = useState(() => new LiveSession());
  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot);
  useEffect(() => () => session.dispose(), [session]);
  const start = useCallback((options: LiveStart) => session.start(options), [session]);
  const stop = useCallback((keep?: boolean) => session.stop(keep), [session]);
  const cancel = useCallback(() => session.cancel(), [session]);
  return {
    ...snapshot,
    start,
    stop,
    cancel,
    listening: snapshot.state === "listening" && !snapshot.translating && !snapshot.playing,
    active: snapshot.state !== "idle",
  };
}
