// One animation-frame loop per canvas game, with the canvas sized to its box; both end when
// the view goes away.
import { useEffect, useRef, type RefObject } from "react";

export type FrameFn = (context: CanvasRenderingContext2D, width: number, height: number) => void;

export function useCanvasLoop(onFrame: FrameFn): RefObject<HTMLCanvasElement | null> {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const latest = useRef(onFrame);
  latest.current = onFrame;

  useEffect(() => {
    const element = canvas.current;
    const context = element?.getContext("2d");
    if (!element || !context) return;
    const fit = () => {
      const box = element.parentElement?.getBoundingClientRect();
      element.width = Math.max(1, Math.round(box?.width || element.clientWidth || 640));
      element.height = Math.max(1, Math.round(box?.height || element.clientHeight || 480));
    };
    fit();
    window.addEventListener("resize", fit);
    let handle = 0;
    const tick = () => {
      latest.current(context, element.width, element.height);
      handle = requestAnimationFrame(tick);
    };
    handle = requestAnimationFrame(tick);
    return () => {
      cancelAnimationFrame(handle);
      window.removeEventListener("resize", fit);
    };
  }, []);
  return canvas;
}
