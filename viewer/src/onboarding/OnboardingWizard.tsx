// The first-run layer over the (inert) application: the desktop's start-up wait, the language
// and permission steps and, in the desktop window, the model packs; completion is kept in
// browser storage and, on the desktop, in the backend's onboarding receipt, which wins.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, isNative } from "../bridge";
import { LANG_KEY, isLanguageCode, useLanguage, wizardOrder } from "../i18n";
import { readStored, removeStored, writeStored } from "../storage";
import { ModelDownloadStep } from "./ModelDownloadStep";
import { desktopBackend, type StepBackend } from "./modelRoutine";
import { grantAll, isAppleMobile, microphoneStillGranted, type Mark, type Marks } from "./permissions";

export type WizardState = "checking" | "language" | "permissions" | "models" | "done";

export const WIZARD_KEYS = {
  lang: LANG_KEY,
  langChosen: "kivo-lang-chosen",
  permissions: "kivo-permissions-granted",
  modelsReady: "kivo-models-ready",
} as const;

export const STARTUP_POLL_MS = 250;
export const STARTUP_RETRY_MS = 500;
export const PERMISSION_FINISH_MS = 1200;

/** The first step still needed, from what this device has stored. */
export function nextState(desktop: boolean = isNative): WizardState {
  if (!readStored("local", WIZARD_KEYS.lang)) return "language";
  if (readStored("local", WIZARD_KEYS.permissions) !== "true") return "permissions";
  if (desktop && readStored("local", WIZARD_KEYS.modelsReady) !== "true") return "models";
  return "done";
}

function afterPermissions(desktop: boolean): WizardState {
  return desktop && readStored("local", WIZARD_KEYS.modelsReady) !== "true" ? "models" : "done";
}

/** Onboarding found complete by the receipt: every step counts as passed. */
function adoptReceipt(language: unknown): void {
  // Only one of the 42 codes names a dictionary; anything else in a receipt would leave the
  // interface reading a file that does not exist.
  if (!readStored("local", WIZARD_KEYS.lang)) writeStored("local", WIZARD_KEYS.lang, isLanguageCode(language) ? language : "en");
  writeStored("local", WIZARD_KEYS.langChosen, "true");
  writeStored("local", WIZARD_KEYS.permissions, "true");
  writeStored("local", WIZARD_KEYS.modelsReady, "true");
}

const STEPS: readonly { state: WizardState; color: string }[] = [
  { state: "language", color: "#f0a500" },
  { state: "permissions", color: "#58a6ff" },
  { state: "models", color: "#3fb950" },
];

function StepIndicator({ state, desktop, onLanguage }: { state: WizardState; desktop: boolean; onLanguage: () => void }) {
  const steps = desktop ? STEPS : STEPS.slice(0, 2);
  const current = steps.findIndex((step) => step.state === state);
  return (
    <div className="wizard-steps">
      {steps.map((step, index) => {
        const status = index === current ? "current" : current >= 0 && index < current ? "done" : "later";
        const clickable = step.state === "language" && current > 0;
        return (
          <button
            key={step.state}
            type="button"
            className={"wizard-dot " + status}
            data-step={step.state}
            aria-label={step.state}
            disabled={!clickable}
            onClick={clickable ? onLanguage : undefined}
            style={{
              background: status === "later" ? "#484734" : step.color,
              opacity: status === "done" ? 0.45 : 1,
              boxShadow: status === "current" ? "0 0 8px " + step.color : "none",
            }}
          />
        );
      })}
    </div>
  );
}

function StartupWait({ onDone }: { onDone: (next: WizardState) => void }) {
  const [status, setStatus] = useState("Starting KIVO...");
  const [blocked, setBlocked] = useState<string | null>(null);
  // A degraded start-up has its core (records, listeners) running and only the models missing
  // or failed: the site can work without them, so the operator may go on.
  const [canContinue, setCanContinue] = useState(false);
  const continueWithout = useCallback(async () => {
    try {
      const receipt = await desktopBackend.call("onboarding_status");
      if (receipt?.complete === true) {
        adoptReceipt(receipt.language);
        onDone("done");
      } else {
        removeStored("local", WIZARD_KEYS.modelsReady);
        onDone(nextState(true));
      }
    } catch (error) {
      setBlocked("Could not read the onboarding receipt: " + errorText(error));
    }
  }, [onDone]);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const again = (ms: number) => {
      if (live) timer = setTimeout(() => void poll(), ms);
    };
    const poll = async () => {
      try {
        const startup = await desktopBackend.call("startup_status");
        if (!live) return;
        if (typeof startup?.detail === "string") setStatus(startup.detail);
        if (startup?.phase === "failed" || startup?.phase === "degraded") {
          const parts = [startup.detail, ...(Array.isArray(startup.warnings) ? startup.warnings : [])];
          setBlocked(parts.filter((part) => typeof part === "string" && part !== "").join(": "));
          setCanContinue(startup.phase === "degraded" && startup.core_ready === true);
          return;
        }
        if (!startup?.accepting_onboarding) {
          again(STARTUP_POLL_MS);
          return;
        }
        const receipt = await desktopBackend.call("onboarding_status");
        if (!live) return;
        if (receipt?.complete === true) {
          adoptReceipt(receipt.language);
          onDone("done");
        } else {
          removeStored("local", WIZARD_KEYS.modelsReady);
          onDone(nextState(true));
        }
      } catch {
        // the backend is not answering yet
        again(STARTUP_RETRY_MS);
      }
    };
    void poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [onDone]);
  return (
    <div className="wizard-card wizard-checking" role="status">
      <div className="kivo-splash-spinner" />
      {blocked === null ? (
        <div className="wizard-status">{status}</div>
      ) : (
        <>
          <div className="wizard-status" style={{ color: "#ff4d4d" }}>
            {blocked}
          </div>
          <button type="button" className="wizard-primary" onClick={() => window.location.reload()}>
            Retry startup
          </button>
          {canContinue && (
            <button type="button" className="wizard-secondary" onClick={() => void continueWithout()}>
              Continue without AI models
            </button>
          )}
        </>
      )}
    </div>
  );
}

function LanguageStep({ onContinue }: { onContinue: () => void }) {
  const { lang, setLang, loading } = useLanguage();
  return (
    <div className="wizard-card">
      <h2 className="wizard-title">Choose your language</h2>
      <p className="wizard-subtitle">You can change this later in Settings</p>
      <div className="wizard-languages" role="listbox">
        {wizardOrder().map((language) => (
          <button
            key={language.code}
            type="button"
            role="option"
            aria-selected={language.code === lang}
            className={"wizard-language" + (language.code === lang ? " selected" : "")}
            onClick={() => setLang(language.code)}
          >
            {language.native}
          </button>
        ))}
      </div>
      <button type="button" className="wizard-primary" disabled={loading} onClick={onContinue}>
        {loading ? "Loading…" : "Continue"}
      </button>
    </div>
  );
}

const MARK_TEXT: Record<Mark, { text: string; color: string }> = {
  granted: { text: "✓", color: "#3fb950" },
  denied: { text: "✕", color: "#ff4d4d" },
  deferred: { text: "⏳", color: "#f0a500" },
  pending: { text: "—", color: "#5d5b49" },
};

const PERMISSION_ROWS: readonly { key: keyof Marks; title: string; desc: string }[] = [
  { key: "audio", title: "🔊 Audio Playback", desc: "Alarms, TTS announcements, and alerts" },
  { key: "microphone", title: "🎙 Microphone", desc: "Voice dictation and translation" },
  { key: "camera", title: "📷 Camera", desc: "Wound photography and video calls" },
];

function CertificateBox() {
  const apple = isAppleMobile();
  return (
    <div className="wizard-cert" data-testid="certificate-box">
      <div className="wizard-cert-title">📹 Video Call Setup Required</div>
      <p>
        To enable camera and microphone for video calls, install the KIVO security certificate on this device. This is a
        one-time setup.
      </p>
      <a className="wizard-cert-link" href={apple ? "/api/setup/cert.mobileconfig" : "/api/setup/cert.pem"} download>
        📥 Install Security Certificate
      </a>
      {apple ? (
        <p className="wizard-cert-hint">
          After downloading: <b>Settings → General → VPN &amp; Device Management</b> → tap the KIVO profile → Install. Then
          go to <b>Settings → General → About → Certificate Trust Settings</b> and enable trust.
        </p>
      ) : (
        <p className="wizard-cert-hint">
          After downloading: <b>Settings → Security → Install from storage</b> → select the downloaded file → Install as{" "}
          <b>CA certificate</b>.
        </p>
      )}
    </div>
  );
}

function PermissionStep({ onBack, onFinish }: { onBack: () => void; onFinish: () => void }) {
  const [marks, setMarks] = useState<Marks>({ audio: "pending", microphone: "pending", camera: "pending" });
  const [running, setRunning] = useState(false);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(finishTimer.current), []);
  const grant = async () => {
    setRunning(true);
    const final = await grantAll(setMarks);
    setMarks(final);
    setRunning(false);
    finishTimer.current = setTimeout(onFinish, PERMISSION_FINISH_MS);
  };
  const mediaRefused = [marks.microphone, marks.camera].some((mark) => mark === "denied" || mark === "deferred");
  const deferred = marks.microphone === "deferred" || marks.camera === "deferred";
  return (
    <div className="wizard-card">
      <h2 className="wizard-title">Device Permissions</h2>
      <p className="wizard-subtitle">KIVO needs access to these features for field operations</p>
      <ul className="wizard-permissions">
        {PERMISSION_ROWS.map((row) => (
          <li key={row.key} data-permission={row.key}>
            <span className="wizard-permission-text">
              <span className="wizard-permission-title">{row.title}</span>
              <span className="wizard-permission-desc">{row.desc}</span>
            </span>
            <span className="wizard-mark" style={{ color: MARK_TEXT[marks[row.key]].color }}>
              {MARK_TEXT[marks[row.key]].text}
            </span>
          </li>
        ))}
      </ul>
      {deferred && <CertificateBox />}
      <div className="wizard-buttons">
        <button type="button" className="wizard-secondary" onClick={onBack}>
          ← Back
        </button>
        {mediaRefused && (
          <button type="button" className="wizard-secondary" onClick={onFinish}>
            Continue without permissions
          </button>
        )}
        <button type="button" className="wizard-primary" disabled={running} onClick={() => void grant()}>
          {running ? "Requesting…" : "Grant All Permissions"}
        </button>
      </div>
    </div>
  );
}

/** "Checking installed model services…" while the receipt is re-read, then the model step. */
function ModelsState({ onFinished, backend }: { onFinished: () => void; backend: StepBackend }) {
  const [checking, setChecking] = useState(true);
  const [finishError, setFinishError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    backend.call("onboarding_status").then(
      (receipt) => {
        if (!live) return;
        if (receipt?.complete === true) {
          writeStored("local", WIZARD_KEYS.modelsReady, "true");
          onFinished();
        } else setChecking(false);
      },
      () => {
        if (live) setChecking(false);
      },
    );
    return () => {
      live = false;
    };
  }, [backend, onFinished]);
  const finish = useCallback(async () => {
    try {
      await backend.call("onboarding_complete", { language: readStored("local", WIZARD_KEYS.lang) || "en" });
      writeStored("local", WIZARD_KEYS.modelsReady, "true");
      setFinishError(null);
      onFinished();
    } catch (error) {
      const text = errorText(error);
      console.error("[OnboardingWizard] Could not save onboarding receipt:", text);
      setFinishError("Could not save onboarding receipt: " + text);
    }
  }, [backend, onFinished]);
  if (checking) {
    return (
      <div className="wizard-card" role="status">
        Checking installed model services…
      </div>
    );
  }
  return <ModelDownloadStep onFinish={() => void finish()} onSkip={() => void finish()} finishError={finishError} backend={backend} />;
}

export function OnboardingWizard({ children, backend = desktopBackend }: { children: ReactNode; backend?: StepBackend }) {
  const desktop = isNative;
  const [state, setState] = useState<WizardState>(() => (desktop ? "checking" : nextState(false)));

  // The receipt is the desktop's record: a missing one sends it back to the model step.
  useEffect(() => {
    if (!desktop || state !== "done") return;
    let live = true;
    backend.call("onboarding_status").then(
      (receipt) => {
        if (!live || receipt?.complete === true) return;
        removeStored("local", WIZARD_KEYS.modelsReady);
        console.log("[OnboardingWizard] Backend says onboarding incomplete — restarting models step");
        setState("models");
      },
      () => {
        // unreadable now; the next start asks again
      },
    );
    return () => {
      live = false;
    };
  }, [desktop, state, backend]);

  // A grant that was withdrawn since (or never given by this browser) asks again. Not while
  // the desktop waits for its start-up: the receipt read there may complete every step.
  useEffect(() => {
    if (state === "done" || state === "checking" || readStored("local", WIZARD_KEYS.permissions) !== "true") return;
    let live = true;
    void microphoneStillGranted().then((granted) => {
      if (live && !granted) {
        removeStored("local", WIZARD_KEYS.permissions);
        setState("permissions");
      }
    });
    return () => {
      live = false;
    };
  }, [state]);

  const fromStartup = useCallback((next: WizardState) => setState(next), []);
  const toDone = useCallback(() => setState("done"), []);
  const languageDone = () => {
    if (!readStored("local", WIZARD_KEYS.lang)) writeStored("local", WIZARD_KEYS.lang, "en");
    writeStored("local", WIZARD_KEYS.langChosen, "true");
    setState(readStored("local", WIZARD_KEYS.permissions) === "true" ? afterPermissions(desktop) : "permissions");
  };
  const permissionsDone = () => {
    writeStored("local", WIZARD_KEYS.permissions, "true");
    setState(afterPermissions(desktop));
  };

  // One wrapper in every state, so that finishing the wizard does not mount the application anew.
  const done = state === "done";
  return (
    <>
      <div
        className="wizard-under"
        style={done ? { display: "contents" } : { display: "contents", pointerEvents: "none" }}
        inert={!done}
        aria-hidden={done ? undefined : true}
      >
        {children}
      </div>
      {!done && (
        <div className="wizard-layer" role="dialog" aria-modal="true" data-state={state}>
          {state !== "checking" && <StepIndicator state={state} desktop={desktop} onLanguage={() => setState("language")} />}
          {state === "checking" && <StartupWait onDone={fromStartup} />}
          {state === "language" && <LanguageStep onContinue={languageDone} />}
          {state === "permissions" && <PermissionStep onBack={() => setState("language")} onFinish={permissionsDone} />}
          {state === "models" && <ModelsState onFinished={toDone} backend={backend} />}
        </div>
      )}
    </>
  );
}

