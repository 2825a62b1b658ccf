// The values of a call that change every second or faster: its running seconds and the
// level of the other side's voice. They live outside React state so that only the call view,
// which subscribes, draws again when they change; the engine's holder and every screen that
// gets the engine stay still.
import { useSyncExternalStore } from "react";

export interface CallMeterValues {
  /** Seconds since the call connected. */
  readonly duration: number;
  /** 0 to 255: the mean of the remote audio's frequency bins. */
  readonly level: number;
}

const IDLE: CallMeterValues = { duration: 0, level: 0 };

export class CallMeter {
  private values: CallMeterValues = IDLE;
  private readonly listeners = new Set<() => void>();

  readonly get = (): CallMeterValues => this.values;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  tick(): void {
    this.set({ ...this.values, duration: this.values.duration + 1 });
  }

  setLevel(level: number): void {
    if (level !== this.values.level) this.set({ ...this.values, level });
  }

  reset(): void {
    if (this.values !== IDLE) this.set(IDLE);
  }

  private set(values: CallMeterValues): void {
    this.values = values;
    for (const listener of this.listeners) listener();
  }
}

export function useCallMeter(meter: CallMeter): CallMeterValues {
  return useSyncExternalStore(meter.subscribe, meter.get, meter.get);
}
