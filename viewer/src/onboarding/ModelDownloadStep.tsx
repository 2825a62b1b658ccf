// The first run's model step in the desktop window: the four packs downloaded one after the
// other, then warmed up, with one button that continues, or retries what failed.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { useLanguage } from "../i18n";
import {
  HEALTH_RETRIES,
  HEALTH_RETRY_MS,
  desktopBackend,
  downloadPacks,
  initialPackStates,
  initialWarmup,
  plainDownloadError,
  warmUp,
  warmupHeadline,
  type PackState,
  type PackStates,
  type StepBackend,
  type WarmupView,
} from "./modelRoutine";
import { PACKS, type PackId } from "./packs";

export const TIPS: readonly (readonly [string, string])[] = [
  ["onboarding.tip_offline", "After this verified download, KIVO runs without cloud inference or telemetry."],
  ["onboarding.tip_four_models", "Four AI models power speech, translation, medical reasoning, and voice synthesis."],
  ["onboarding.tip_conflict", "Designed for medics in conflict zones, disaster areas, and off-grid clinics."],
  ["onboarding.tip_languages", "42 selectable languages — translated locally with no cloud connection."],
  ["onboarding.tip_encrypted", "Patient records are encrypted at rest; exports and handoffs require an explicit operator action."],
  ["onboarding.tip_medgemma", "MedGemma was trained on de-identified clinical data for medical Q&A."],
  ["onboarding.tip_whisper", "Whisper converts speech to text in real-time, even in noisy field environments."],
  ["onboarding.tip_nllb", "NLLB-200 supplies translation for KIVO’s 42 selectable language codes."],
  ["onboarding.tip_kokoro", "eSpeak and KIVO’s custom phoneme map drive Kokoro’s bounded speech vocabulary."],
  ["onboarding.tip_onetime", "This is a one-time download. Models persist across updates."],
];

export const TIP_MS = 5000;
const TIP_FADE_MS = 400;

const PHASE_COLOR: Record<string, string> = { complete: "#3fb950", error: "#ff4d4d", downloading: "#58a6ff", extracting: "#58a6ff", pending: "#5d5b49" };

function badge(state: PackState): string {
  if (state.phase === "complete") return "✓";
  if (state.phase === "error") return "✕";
  if (state.phase === "downloading" || state.phase === "extracting") return "↓";
  return "○";
}

/** "" until a second has passed, then " (<m>m <s>s)". */
export function elapsedText(seconds: number): string {
  return seconds > 0 ? " (" + Math.floor(seconds / 60) + "m " + (seconds % 60) + "s)" : "";
}

function useTip(): { tip: readonly [string, string]; visible: boolean } {
  const [index, setIndex] = useState(0);
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    let fade: ReturnType<typeof setTimeout> | undefined;
    const timer = setInterval(() => {
      setVisible(false);
      fade = setTimeout(() => {
        setIndex((current) => (current + 1) % TIPS.length);
        setVisible(true);
      }, TIP_FADE_MS);
    }, TIP_MS);
    return () => {
      clearInterval(timer);
      clearTimeout(fade);
    };
  }, []);
  return { tip: TIPS[index] ?? TIPS[0]!, visible };
}

export function ModelDownloadStep(props: {
  onFinish: () => void;
  /** Ends the step with what is installed; the missing models' features then show as not installed. */
  onSkip?: () => void;
  finishError?: string | null;
  backend?: StepBackend;
}) {
  const backend = props.backend ?? desktopBackend;
  const { t } = useLanguage();
  const [packs, setPacks] = useState<PackStates>(initialPackStates);
  const [warm, setWarm] = useState<WarmupView>(initialWarmup);
  const [elapsed, setElapsed] = useState(0);
  const [downloadRun, setDownloadRun] = useState(0);
  const packsRef = useRef(packs);
  packsRef.current = packs;
  const { tip, visible } = useTip();

  // The download routine: once on mount, and again for every retry.
  useEffect(() => {
    const live = { cancelled: false };
    const update = (id: PackId, state: PackState) => {
      if (!live.cancelled) setPacks((current) => ({ ...current, [id]: state }));
    };
    void downloadPacks(backend, packsRef.current, update, live);
    return () => {
      live.cancelled = true;
    };
  }, [backend, downloadRun]);

  const allComplete = PACKS.every((pack) => packs[pack.id].phase === "complete");
  const anyPackFailed = PACKS.some((pack) => packs[pack.id].phase === "error");

  // The warm-up starts once everything is installed and nothing warms, is warm or has failed.
  const shouldWarm = allComplete && !warm.warming && !warm.done && warm.error === null;
  // The warm-up's first view ends `shouldWarm` at once, so the routine is not tied to this
  // effect's clean-up; it is ended when the step goes away.
  const warmRun = useRef<{ cancelled: boolean } | null>(null);
  useEffect(() => {
    if (!shouldWarm) return;
    if (warmRun.current) warmRun.current.cancelled = true;
    const live = { cancelled: false };
    warmRun.current = live;
    setElapsed(0);
    void warmUp(backend, setWarm, live);
  }, [shouldWarm, backend]);
  useEffect(
    () => () => {
      if (warmRun.current) warmRun.current.cancelled = true;
    },
    [],
  );

  useEffect(() => {
    if (!warm.warming) return;
    const timer = setInterval(() => setElapsed((seconds) => seconds + 1), 1000);
    return () => clearInterval(timer);
  }, [warm.warming]);

  // A failed warm-up clears itself when the language model answers ready within 10 minutes.
  const waitingForHealth = warm.error !== null && !warm.done;
  useEffect(() => {
    if (!waitingForHealth) return;
    let asked = 0;
    let live = true;
    const timer = setInterval(() => {
      asked += 1;
      if (asked >= HEALTH_RETRIES) clearInterval(timer);
      backend.call("get_health").then(
        (health) => {
          if (live && health?.llm_ready === true) {
            clearInterval(timer);
            setWarm((view) => ({ ...view, error: null }));
          }
        },
        () => {
          // not ready yet; the next ask may find it
        },
      );
    }, HEALTH_RETRY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [waitingForHealth, backend]);

  const failed = anyPackFailed || warm.error !== null;
  const ready = allComplete && warm.done && warm.error === null;
  let label: string;
  if (warm.done && !failed) label = "✓ " + t("onboarding.models_ready", "Models Ready — Continue");
  else if (failed) label = "⟳ " + t("onboarding.retry", "Retry Download");
  else if (warm.warming) label = t("onboarding.warming_btn", "Loading Models…");
  else if (allComplete) label = t("onboarding.preparing", "Preparing…");
  else label = t("onboarding.downloading_btn", "Downloading…");

  const onButton = useCallback(() => {
    if (ready) {
      props.onFinish();
      return;
    }
    if (warm.error !== null) {
      setWarm((view) => ({ ...view, error: null, warming: false }));
      return;
    }
    setPacks((current) => {
      const next = { ...current };
      for (const pack of PACKS) if (next[pack.id].phase === "error") next[pack.id] = { phase: "pending", percent: 0 };
      packsRef.current = next;
      return next;
    });
    setDownloadRun((run) => run + 1);
  }, [ready, warm.error, props]);

  const barStyle = (percent: number, color: string): CSSProperties => ({ width: percent + "%", background: color, height: "100%" });

  return (
    <div className="wizard-card wizard-models">
      <h2 className="wizard-title">{t("onboarding.download_title", "📦 Downloading AI Models")}</h2>
      <p className="wizard-subtitle">{t("onboarding.download_desc", "Setting up offline AI capabilities. This is a one-time download.")}</p>
      <ul className="pack-list">
        {PACKS.map((pack) => {
          const state = packs[pack.id];
          const right =
            state.phase === "complete" ? "✓" : state.phase === "error" ? t("onboarding.error", "Error") : state.phase === "downloading" || state.phase === "extracting" ? state.percent + "%" : pack.size;
          const below =
            state.phase === "complete"
              ? pack.desc
              : state.phase === "extracting"
                ? t("onboarding.extracting", "Extracting…")
                : state.phase === "error"
                  ? state.error || t("onboarding.download_failed", "Download failed")
                  : state.phase === "downloading"
                    ? t("onboarding.downloading", "Downloading…")
                    : t("onboarding.waiting", "Waiting…");
          return (
            <li key={pack.id} className="pack-row" data-pack={pack.id} data-phase={state.phase}>
              <span className="pack-image">
                <img src={pack.image} alt="" width={40} height={40} />
                <span className="pack-badge">{badge(state)}</span>
              </span>
              <span className="pack-body">
                <span className="pack-head">
                  <span className="pack-label">{t(pack.labelKey, pack.label)}</span>
                  <span className="pack-right">{right}</span>
                </span>
                <span className="pack-bar">
                  <span style={barStyle(state.phase === "complete" ? 100 : state.percent, PHASE_COLOR[state.phase] ?? "#5d5b49")} />
                </span>
                {state.phase === "error" && state.error && plainDownloadError(state.error) ? (
                  <span className="pack-note" style={{ color: "#ff4d4d" }}>
                    {plainDownloadError(state.error)}
                    <span className="pack-detail">{state.error}</span>
                  </span>
                ) : (
                  <span className="pack-note" style={state.phase === "error" ? { color: "#ff4d4d" } : undefined}>
                    {below}
                  </span>
                )}
              </span>
            </li>
          );
        })}
      </ul>
      <div className="wizard-tip" style={{ opacity: visible ? 1 : 0 }}>
        {"💡 " + tip[1]}
      </div>
      {warm.error !== null && !warm.done ? (
        <div className="warmup-line warmup-failed" role="alert">
          <div>{"✕ " + warmupHeadline(warm.error)}</div>
          <div className="warmup-raw">{warm.error}</div>
          <div className="warmup-bar failed" />
        </div>
      ) : warm.warming ? (
        <div className="warmup-line" role="status">
          {"⏳ " + (warm.message || t("onboarding.warming", "Warming up models…")) + " " + warm.progress + "%" + elapsedText(elapsed)}
        </div>
      ) : null}
      <button
        type="button"
        className="wizard-primary"
        disabled={!(ready || failed)}
        aria-label={failed ? "Retry failed process" : "Continue to next step"}
        onClick={onButton}
      >
        {label}
      </button>
      {failed && props.onSkip && (
        <div className="wizard-skip">
          <p>
            KIVO works without the AI models: triage, records, tasks, stock, chat and calls need none of them. Speech,
            translation and the assistant then show as not installed until the models are added.
          </p>
          <button type="button" className="wizard-secondary" onClick={props.onSkip}>
            Continue without AI models
          </button>
        </div>
      )}
      {props.finishError && (
        <div className="wizard-error" role="alert" style={{ color: "#ff4d4d" }}>
          {props.finishError}
        </div>
      )}
    </div>
  );
}
