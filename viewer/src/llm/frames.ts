// Work that only needs to be as fresh as the next drawn frame: any number of requests before
// it run the latest one once.
import { useEffect, useMemo } from "react";

export interface FrameCoalescer {
  schedule(work: () => void): void;
  cancel(): void;
}

export function frameCoalescer(): FrameCoalescer {
  let pending: (() => void) | null = null;
  let frame: number | null = null;
  const run = () => {
    frame = null;
    const work = pending;
    pending = null;
    work?.();
  };
  return {
    schedule(work) {
      pending = work;
      if (frame === null) frame = requestAnimationFrame(run);
    },
    cancel() {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      pending = null;
    },
  };
}

/** A coalescer of the component's life: what is still waiting when it goes is dropped. */
export function useFrameCoalescer(): FrameCoalescer {
  const coalescer = useMemo(frameCoalescer, []);
  useEffect(() => () => coalescer.cancel(), [coalescer]);
  return coalescer;
}
