// The children's zone: the games with their music on the left, the companion chat on the
// right. The chat owns the hold-to-exit bar, the modes and the model; the zone owns the games
// and the one music player, which it silences and empties when it goes away.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { PersonaChat, type Persona } from "../assistant/PersonaChat";
import { useLanguage } from "../i18n";
import { BreathingBubble } from "./BreathingBubble";
import { CloudHopper } from "./CloudHopper";
import { MemoryMatch } from "./MemoryMatch";
import { StarCollector } from "./StarCollector";

export type GameId = "match" | "hop" | "star" | "breathe";

export const GAMES: readonly { id: GameId; icon: string; key: string; fallback: string; music: string; view: () => ReactNode }[] = [
  { id: "match", icon: "🧩 ", key: "pediatrics.game_match", fallback: "Memory Match", music: "/audio/Music_fx_slow.wav", view: MemoryMatch },
  { id: "hop", icon: "☁️ ", key: "pediatrics.game_hop", fallback: "Cloud Hopper", music: "/audio/Music_fx_calm_meditative.wav", view: CloudHopper },
  { id: "star", icon: "⭐ ", key: "pediatrics.game_star", fallback: "Star Collector", music: "/audio/Music_fx_calm__puzzel_game_loop.wav", view: StarCollector },
  { id: "breathe", icon: "🫧 ", key: "pediatrics.game_breathe", fallback: "Breathing Bubble", music: "/audio/Music_fx_calm_8_bit_game_loop.wav", view: BreathingBubble },
];

export const INITIAL_VOLUME = 0.2;

export interface ChildrensZoneProps {
  onClose?: () => void;
  initialPersona?: Persona;
  initialGame?: GameId;
  showActivities?: boolean;
  lockPersona?: boolean;
}

function useGameMusic(src: string, volume: number): void {
  const player = useRef<HTMLAudioElement | null>(null);
  if (player.current === null && typeof Audio !== "undefined") player.current = new Audio();

  useEffect(() => {
    const audio = player.current;
    if (!audio) return;
    const again = () => {
      audio.currentTime = 0;
      audio.play()?.catch(() => {});
    };
    audio.addEventListener("ended", again);
    return () => {
      audio.removeEventListener("ended", again);
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
    };
  }, []);

  useEffect(() => {
    const audio = player.current;
    if (!audio || audio.getAttribute("src") === src) return;
    audio.src = src;
    audio.currentTime = 0;
    // A browser may refuse to start sound before the first touch; the next game change retries.
    audio.play()?.catch(() => {});
  }, [src]);

  useEffect(() => {
    if (player.current) player.current.volume = volume;
  }, [volume]);
}

export function ChildrensZone({ onClose, initialPersona = "child", initialGame = "match", showActivities = true, lockPersona = false }: ChildrensZoneProps) {
  const { t } = useLanguage();
  const [game, setGame] = useState<GameId>(initialGame);
  const [muted, setMuted] = useState(false);
  const [volume, setVolume] = useState(INITIAL_VOLUME);
  const current = GAMES.find((entry) => entry.id === game) ?? GAMES[0]!;
  useGameMusic(current.music, muted ? 0 : volume);
  const View = current.view;

  const sound = (
    <div className="zone-sound">
      <button type="button" aria-label={muted ? "Unmute music" : "Mute music"} onClick={() => setMuted((m) => !m)}>
        {muted ? "🔇" : "🔊"}
      </button>
      <input
        type="range"
        aria-label="Music volume"
        min={0}
        max={1}
        step={0.01}
        value={volume}
        onChange={(event) => setVolume(Number(event.target.value))}
      />
    </div>
  );

  return (
    <div className={"childrens-zone" + (showActivities ? "" : " chat-only")}>
      {showActivities && (
        <section className="zone-games">
          <nav className="zone-game-tabs">
            {GAMES.map((entry) => (
              <button key={entry.id} type="button" aria-pressed={entry.id === game} onClick={() => setGame(entry.id)}>
                {entry.icon + t(entry.key, entry.fallback)}
              </button>
            ))}
          </nav>
          <div className="zone-game">
            <View key={game} />
          </div>
        </section>
      )}
      <aside className="zone-chat">
        <PersonaChat onClose={() => onClose?.()} initialPersona={initialPersona} lockPersona={lockPersona} showActivities activities={sound} />
      </aside>
    </div>
  );
}

export default ChildrensZone;
