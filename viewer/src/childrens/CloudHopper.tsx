// Cloud Hopper: tap to keep the bird between the cloud columns.
import { useEffect, useRef } from "react";
import { useLanguage } from "../i18n";
import { readStored, writeStored } from "../storage";
import { useCanvasLoop } from "./canvasLoop";
import { BEST_KEY, BIRD_RADIUS, COLUMN_WIDTH, bannerOpacity, hopFrame, hopInput, newHop, type HopState } from "./cloudRules";

function storedBest(): number {
  const value = Number.parseInt(readStored("local", BEST_KEY) ?? "", 10);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function CloudHopper() {
  const { t } = useLanguage();
  const game = useRef<HopState | null>(null);
  const texts = useRef({ level: "", best: "", oops: "", again: "", hop: "" });
  texts.current = {
    level: t("pediatrics.level", "Level"),
    best: t("pediatrics.best", "Best: "),
    oops: t("pediatrics.oops", "Oops!"),
    again: t("pediatrics.tap_to_try_again", "Tap to try again"),
    hop: t("pediatrics.tap_to_hop", "Tap to hop"),
  };

  const canvas = useCanvasLoop((context, width, height) => {
    let state = game.current ?? newHop(width, height, storedBest());
    state = { ...state, width, height };
    const before = state.phase;
    state = hopFrame(state);
    if (before === "play" && state.phase === "dead") writeStored("local", BEST_KEY, String(state.best));
    game.current = state;
    draw(context, state, texts.current);
  });

  useEffect(() => {
    const press = () => {
      if (game.current) game.current = hopInput(game.current);
    };
    const key = (event: KeyboardEvent) => {
      if (event.code !== "Space") return;
      event.preventDefault();
      press();
    };
    const element = canvas.current;
    element?.addEventListener("mousedown", press);
    element?.addEventListener("touchstart", press, { passive: true });
    window.addEventListener("keydown", key);
    return () => {
      element?.removeEventListener("mousedown", press);
      element?.removeEventListener("touchstart", press);
      window.removeEventListener("keydown", key);
    };
  }, [canvas]);

  return (
    <div className="game-canvas cloud-hopper">
      <canvas ref={canvas} />
    </div>
  );
}

function draw(c: CanvasRenderingContext2D, s: HopState, text: Record<"level" | "best" | "oops" | "again" | "hop", string>) {
  const sky = c.createLinearGradient(0, 0, 0, s.height);
  sky.addColorStop(0, "#bfdbfe");
  sky.addColorStop(1, "#e0e7ff");
  c.fillStyle = sky;
  c.fillRect(0, 0, s.width, s.height);
  c.fillStyle = "#ffffff";
  for (const column of s.columns) {
    c.fillRect(column.x, 0, COLUMN_WIDTH, column.top);
    c.fillRect(column.x, column.top + column.gap, COLUMN_WIDTH, s.height - column.top - column.gap);
  }
  c.fillStyle = "#f59e0b";
  c.beginPath();
  c.arc(s.width * 0.2, s.y, BIRD_RADIUS, 0, Math.PI * 2);
  c.fill();
  c.fillStyle = "#1e293b";
  c.font = "bold 22px sans-serif";
  c.textAlign = "left";
  c.fillText(String(s.score), 16, 32);
  c.textAlign = "center";
  c.fillText(text.level + s.level, s.width / 2, 32);
  c.textAlign = "right";
  c.fillText(text.best + s.best, s.width - 16, 32);
  c.textAlign = "center";
  if (s.banner > 0) {
    c.globalAlpha = bannerOpacity(s.banner);
    c.font = "bold 36px sans-serif";
    c.fillText("Level " + s.level + "!", s.width / 2, s.height / 3);
    c.globalAlpha = 1;
  }
  c.font = "bold 28px sans-serif";
  if (s.phase === "start") c.fillText(text.hop, s.width / 2, s.height / 2 - 40);
  if (s.phase === "dead") {
    c.fillText(text.oops, s.width / 2, s.height / 2 - 40);
    c.font = "20px sans-serif";
    c.fillText(text.again, s.width / 2, s.height / 2);
  }
}
