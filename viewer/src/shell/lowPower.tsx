// Low power: follows the battery where the browser reports it, switches itself on when the
// level falls below 20 % while discharging (never off by itself), and while on removes every
// animation and transition from the page.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export const LOW_POWER_STYLE_ID = "kivo-low-power-style";
const AUTO_ON_BELOW = 0.2;

const LOW_POWER_CSS =
  "*, *::before, *::after {" +
  " animation-duration: 0s !important; animation-delay: 0s !important;" +
  " transition-duration: 0s !important; transition-delay: 0s !important; }";

export interface LowPowerValue {
  lowPower: boolean;
  /** 0..1, or null where the browser offers no battery interface */
  batteryLevel: number | null;
  charging: boolean;
  toggleLowPower: () => void;
}

interface BatteryManager extends EventTarget {
  level: number;
  charging: boolean;
}

const LowPowerContext = createContext<LowPowerValue>({
  lowPower: false,
  batteryLevel: null,
  charging: false,
  toggleLowPower: () => {},
});

export function useLowPower(): LowPowerValue {
  return useContext(LowPowerContext);
}

function applyLowPowerStyle(on: boolean): void {
  const existing = document.getElementById(LOW_POWER_STYLE_ID);
  if (!on) {
    existing?.remove();
    return;
  }
  if (existing) return;
  const style = document.createElement("style");
  style.id = LOW_POWER_STYLE_ID;
  style.textContent = LOW_POWER_CSS;
  document.head.appendChild(style);
}

export function LowPowerProvider({ children }: { children: ReactNode }) {
  const [lowPower, setLowPower] = useState(false);
  const [batteryLevel, setBatteryLevel] = useState<number | null>(null);
  const [charging, setCharging] = useState(false);

  useEffect(() => {
    const nav = navigator as Navigator & { getBattery?: () => Promise<BatteryManager> };
    if (typeof nav.getBattery !== "function") return;
    let battery: BatteryManager | null = null;
    let live = true;
    const follow = () => {
      if (!live || !battery) return;
      setBatteryLevel(battery.level);
      setCharging(battery.charging);
      if (battery.level < AUTO_ON_BELOW && !battery.charging) setLowPower(true);
    };
    nav.getBattery().then(
      (manager) => {
        battery = manager;
        follow();
        manager.addEventListener("levelchange", follow);
        manager.addEventListener("chargingchange", follow);
      },
      () => {
        // no battery information: the indicator stays hidden
      },
    );
    return () => {
      live = false;
      battery?.removeEventListener("levelchange", follow);
      battery?.removeEventListener("chargingchange", follow);
    };
  }, []);

  useEffect(() => {
    applyLowPowerStyle(lowPower);
  }, [lowPower]);

  useEffect(() => () => applyLowPowerStyle(false), []);

  const toggleLowPower = useCallback(() => setLowPower((on) => !on), []);
  const value = useMemo(
    () => ({ lowPower, batteryLevel, charging, toggleLowPower }),
    [lowPower, batteryLevel, charging, toggleLowPower],
  );
  return <LowPowerContext.Provider value={value}>{children}</LowPowerContext.Provider>;
}
