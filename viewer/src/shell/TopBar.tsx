// The top bar: menu, logo, title, tabs, the icon buttons, language, clock, version, power.
import { useEffect, useState } from "react";
import { useLanguage } from "../i18n";
import { optionLabel, selectorOrder } from "../i18n/languages";
import { useLowPower } from "./lowPower";
import type { TabId } from "./tabs";
import { badgeText, TABS } from "./tabs";

export const VERSION_LABEL = "v8a";
export const APP_READY_MARK = "kivo-app-ready";

let readyMarked = false;

/** The start-up figure: load start to the first drawing of the top bar, once per page. */
function markAppReady(): void {
  if (readyMarked) return;
  readyMarked = true;
  try {
    performance.mark(APP_READY_MARK);
  } catch {
    // no user timing in this browser
  }
}

export function Badge({ count }: { count: number }) {
  const text = badgeText(count);
  if (text === null) return null;
  return (
    <span
      className="tab-badge"
      style={{
        background: "#e74c3c",
        color: "#fff",
        fontSize: 9,
        fontWeight: 700,
        borderRadius: 999,
        padding: "1px 5px",
        marginLeft: 6,
        lineHeight: "14px",
        display: "inline-block",
      }}
    >
      {text}
    </span>
  );
}

/** The language logo, or the English one when the language has none. */
export function LanguageLogo({ height }: { height: number }) {
  const { lang } = useLanguage();
  const wanted = "/logos/" + lang + ".png";
  const [failed, setFailed] = useState<string | null>(null);
  const src = failed === wanted ? "/logos/en.png" : wanted;
  return (
    <img
      className="topbar-logo"
      src={src}
      alt="Velmora Labs"
      style={{ height }}
      onError={() => {
        if (src !== "/logos/en.png") setFailed(wanted);
      }}
    />
  );
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function clockText(now: Date): string {
  return two(now.getHours()) + ":" + two(now.getMinutes()) + ":" + two(now.getSeconds());
}

function Clock() {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="topbar-clock">{clockText(now)}</span>;
}

function LanguageSelector() {
  const { lang, setLang, t } = useLanguage();
  return (
    <select className="lang-select" aria-label="Language" value={lang} onChange={(event) => setLang(event.target.value)}>
      {selectorOrder().map((language) => (
        <option key={language.code} value={language.code}>
          {optionLabel(language, lang, t)}
        </option>
      ))}
    </select>
  );
}

function PowerIndicator() {
  const { lowPower, batteryLevel, toggleLowPower } = useLowPower();
  const { t } = useLanguage();
  if (lowPower) {
    return (
      <button
        type="button"
        className="power-indicator"
        onClick={toggleLowPower}
        style={{ background: "#f0a500", color: "#0d1117", border: "none", borderRadius: 4, padding: "2px 8px", fontSize: 11, fontWeight: 600 }}
      >
        {t("app.low_power", "Low power")}
      </button>
    );
  }
  if (batteryLevel === null || !(batteryLevel < 0.5)) return null;
  return (
    <button
      type="button"
      className="power-indicator"
      onClick={toggleLowPower}
      style={{ background: "transparent", color: "#f0a500", border: "1px solid #f0a500", borderRadius: 4, padding: "2px 8px", fontSize: 11 }}
    >
      {Math.round(batteryLevel * 100) + "%"}
    </button>
  );
}

export interface TopBarProps {
  tab: TabId;
  onSelect: (tab: TabId) => void;
  badges: Partial<Record<TabId, number>>;
  name: string;
  inferenceReady: boolean;
  /** false when the readiness report found no language-model file at all */
  inferenceInstalled?: boolean;
  assistantOpen: boolean;
  onToggleAssistant: () => void;
  onOpenDrawer: () => void;
}

export function TopBar(props: TopBarProps) {
  const { t } = useLanguage();
  useEffect(markAppReady, []);
  const title = props.name || t("app.title", "KIVO Fieldkit");
  const installed = props.inferenceInstalled !== false;
  const assistantTitle = props.inferenceReady
    ? "Fieldkit Health AI"
    : installed
      ? "Fieldkit Health AI is unavailable because the local model did not pass startup warmup"
      : "Fieldkit Health AI is unavailable because the language model is not installed";
  // a phone shows no tooltip, so the reason also stands as text beside the button
  const assistantReason = props.inferenceReady ? null : installed ? "AI not ready" : "AI not installed";
  return (
    <header className="topbar">
      <button type="button" className="hamburger-btn" aria-label="Menu" onClick={props.onOpenDrawer}>
        <span />
        <span />
        <span />
      </button>
      <LanguageLogo height={32} />
      <span className="topbar-title" title={"Signed in as " + title}>
        {title}
      </span>
      <nav className="tab-bar">
        {TABS.filter((row) => row.text).map((row) => (
          <button
            key={row.id}
            type="button"
            className={"tab-btn" + (props.tab === row.id ? " active" : "")}
            onClick={() => props.onSelect(row.id)}
          >
            {row.label(t)}
            <Badge count={props.badges[row.id] ?? 0} />
          </button>
        ))}
      </nav>
      <button
        type="button"
        className={"topbar-icon settings-btn" + (props.tab === "settings" ? " active" : "")}
        title="Settings"
        aria-label="Settings"
        onClick={() => props.onSelect("settings")}
      >
        ⚙
      </button>
      <button
        type="button"
        className={"topbar-icon assistant-btn" + (props.assistantOpen ? " active" : "")}
        title={assistantTitle}
        aria-label={assistantTitle}
        disabled={!props.inferenceReady}
        style={props.inferenceReady ? undefined : { opacity: 0.35 }}
        onClick={props.onToggleAssistant}
      >
        🩺
      </button>
      {assistantReason && (
        <span className="assistant-unavailable" title={assistantTitle}>
          {assistantReason}
        </span>
      )}
      <button
        type="button"
        className="topbar-icon childrens-btn"
        title="Davoz Erez"
        aria-label="Davoz Erez"
        onClick={() => props.onSelect("childrens")}
      >
        🧸
      </button>
      <span className="topbar-sep" />
      <span className="topbar-sep" />
      <LanguageSelector />
      <Clock />
      <span className="topbar-version">{VERSION_LABEL}</span>
      <PowerIndicator />
    </header>
  );
}
