// Memory Match: pairs of animal cards, a level at a time.
import { motion } from "framer-motion";
import { useEffect, useRef, useState } from "react";
import { useLanguage } from "../i18n";
import { CARD_HEIGHT, dealMemory, flipCard, hideMismatch, memoryLayout } from "./memoryRules";

export const MISMATCH_MS = 1000;
export const NEXT_LEVEL_MS = 2000;

export function MemoryMatch() {
  const { t } = useLanguage();
  const [state, setState] = useState(() => dealMemory(1));
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(
    () => () => {
      for (const timer of timers.current) clearTimeout(timer);
    },
    [],
  );

  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  };

  const click = (id: number) => {
    const { state: next, followUp } = flipCard(state, id);
    if (next === state) return;
    setState(next);
    if (followUp === "hide") later(() => setState((current) => hideMismatch(current)), MISMATCH_MS);
    if (followUp === "next") later(() => setState(dealMemory(next.level + 1)), NEXT_LEVEL_MS);
  };

  const restart = () => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current.clear();
    setState(dealMemory(1));
  };

  const { columns, boardWidth } = memoryLayout(state.level);
  return (
    <div className="memory-match">
      <div className="memory-header">
        <span className="memory-moves">{t("pediatrics.moves", "Moves: ") + state.moves}</span>
        <span className="memory-level">{t("pediatrics.level", "Level") + " " + state.level}</span>
        <button type="button" onClick={restart}>
          {t("pediatrics.restart", "Restart")}
        </button>
      </div>
      {state.complete && (
        <div className="memory-banner" role="status">
          <div>{"🎉 " + t("pediatrics.level_complete", "Level complete!") + " 🎉"}</div>
          <div>{t("pediatrics.next_level", "Get ready for the next level")}</div>
        </div>
      )}
      <div className="memory-board" style={{ width: boardWidth, gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {state.cards.map((card) => {
          const up = card.matched || state.up.includes(card.id);
          return (
            <motion.button
              key={state.level + "-" + card.id}
              type="button"
              className={"memory-card" + (card.matched ? " matched" : "") + (up ? " up" : "")}
              style={{ height: CARD_HEIGHT }}
              data-id={card.id}
              animate={{ rotateY: up ? 180 : 0 }}
              transition={{ type: "spring", stiffness: 260, damping: 20 }}
              onClick={() => click(card.id)}
            >
              <span style={{ display: "inline-block", transform: up ? "rotateY(180deg)" : undefined }}>{up ? card.symbol : "🌟"}</span>
            </motion.button>
          );
        })}
      </div>
    </div>
  );
}
