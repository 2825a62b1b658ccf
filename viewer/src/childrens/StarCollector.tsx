// Star Collector: run and double-jump across the platforms to pick up every star.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useLanguage } from "../i18n";
import { useCanvasLoop } from "./canvasLoop";
import { PLAYER_SIZE, moversAt, newStarGame, starFrame, type StarControls, type StarGame } from "./starPlay";

const LEFT_KEYS = new Set(["ArrowLeft", "KeyA"]);
const RIGHT_KEYS = new Set(["ArrowRight", "KeyD"]);
const JUMP_KEYS = new Set(["ArrowUp", "KeyW", "Space"]);

export function StarCollector() {
  const { lang, t } = useLanguage();
  const game = useRef<StarGame | null>(null);
  const controls = useRef<StarControls>({ left: false, right: false, jump: false });
  const [header, setHeader] = useState({ collected: 0, total: 0, level: 1 });
  const complete = useRef("");
  complete.current = t("pediatrics.level_complete", "Level complete!");

  // A new interface language starts over at level 1.
  useEffect(() => {
    game.current = null;
  }, [lang]);

  const canvas = useCanvasLoop((context, width, height) => {
    let state = game.current;
    if (!state || state.width !== width || state.height !== height) state = state ? { ...state, width, height } : newStarGame(1, width, height);
    state = starFrame(state, controls.current);
    game.current = state;
    const collected = state.left.filter((open) => !open).length;
    setHeader((shown) =>
      shown.collected === collected && shown.total === state.left.length && shown.level === state.level
        ? shown
        : { collected, total: state.left.length, level: state.level },
    );
    draw(context, state, complete.current);
  });

  useEffect(() => {
    const down = (event: KeyboardEvent) => {
      if (LEFT_KEYS.has(event.code)) controls.current.left = true;
      else if (RIGHT_KEYS.has(event.code)) controls.current.right = true;
      else if (JUMP_KEYS.has(event.code)) {
        event.preventDefault();
        if (!event.repeat) controls.current.jump = true;
      }
    };
    const up = (event: KeyboardEvent) => {
      if (LEFT_KEYS.has(event.code)) controls.current.left = false;
      if (RIGHT_KEYS.has(event.code)) controls.current.right = false;
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
    };
  }, []);

  const hold = (which: "left" | "right", label: string): ReactNode => {
    const on = () => (controls.current[which] = true);
    const off = () => (controls.current[which] = false);
    return (
      <button type="button" onMouseDown={on} onMouseUp={off} onMouseLeave={off} onTouchStart={on} onTouchEnd={off}>
        {label}
      </button>
    );
  };

  return (
    <div className="star-collector">
      <div className="star-header">
        <span>{"⭐ " + header.collected + " / " + header.total}</span>
        <span>{t("pediatrics.level", "Level") + " " + header.level}</span>
      </div>
      <div className="game-canvas">
        <canvas ref={canvas} />
      </div>
      <div className="star-controls">
        {hold("left", "◀")}
        <button
          type="button"
          onMouseDown={() => (controls.current.jump = true)}
          onTouchStart={() => (controls.current.jump = true)}
        >
          ▲
        </button>
        {hold("right", "▶")}
      </div>
    </div>
  );
}

function draw(c: CanvasRenderingContext2D, s: StarGame, completeText: string) {
  c.fillStyle = "#1e1b4b";
  c.fillRect(0, 0, s.width, s.height);
  c.fillStyle = "#86efac";
  for (const p of s.world.platforms) c.fillRect(p.x, p.y, p.w, p.h);
  c.fillStyle = "#fbbf24";
  for (const p of moversAt(s)) c.fillRect(p.x, p.y, p.w, p.h);
  c.font = "20px sans-serif";
  c.textAlign = "center";
  s.world.stars.forEach((star, i) => {
    if (s.left[i]) c.fillText("⭐", star.x, star.y + 7);
  });
  c.fillStyle = "#f472b6";
  c.fillRect(s.x, s.y, PLAYER_SIZE, PLAYER_SIZE);
  if (s.pause > 0) {
    c.globalAlpha = Math.min(1, s.pause / 30);
    c.fillStyle = "#ffffff";
    c.font = "bold 36px sans-serif";
    c.fillText(completeText, s.width / 2, s.height / 3);
    c.globalAlpha = 1;
  }
}
