// A bubble to breathe with: in for 4 s, hold for 4 s, out for 6 s, over and over.
import { useEffect, useState } from "react";
import { useLanguage } from "../i18n";

type Phase = "in" | "hold" | "out";

export const BREATH_PHASES: readonly { phase: Phase; ms: number; key: string; fallback: string; scale: number; ease: string; colour: string; glow: number }[] = [
  { phase: "in", ms: 4000, key: "pediatrics.breathe_in", fallback: "Breathe in", scale: 1.8, ease: "ease-in-out", colour: "rgba(129, 140, 248, 0.4)", glow: 0.3 },
  { phase: "hold", ms: 4000, key: "pediatrics.breathe_hold", fallback: "Hold", scale: 1.8, ease: "linear", colour: "rgba(167, 139, 250, 0.4)", glow: 0.3 },
  { phase: "out", ms: 6000, key: "pediatrics.breathe_out", fallback: "Breathe out", scale: 1, ease: "ease-in-out", colour: "rgba(96, 165, 250, 0.4)", glow: 0.1 },
];

export function BreathingBubble() {
  const { t } = useLanguage();
  const [index, setIndex] = useState(0);
  const step = BREATH_PHASES[index]!;

  useEffect(() => {
    const timer = setTimeout(() => setIndex((i) => (i + 1) % BREATH_PHASES.length), step.ms);
    return () => clearTimeout(timer);
  }, [index, step.ms]);

  const motion = `transform ${step.ms / 1000}s ${step.ease}, background-color ${step.ms / 1000}s ${step.ease}`;
  return (
    <div className="breathing-bubble" data-phase={step.phase}>
      <div className="breathing-glow" style={{ opacity: step.glow, transition: `opacity ${step.ms / 1000}s ease-in-out` }} />
      <div className="breathing-ball" style={{ width: 120, height: 120, transform: `scale(${step.scale})`, backgroundColor: step.colour, transition: motion }}>
        <div className="breathing-dot" />
      </div>
      <p key={step.phase} className="breathing-text">
        {t(step.key, step.fallback)}
      </p>
    </div>
  );
}
