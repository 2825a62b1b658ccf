// The installed model packs, in Settings: asked once, as the backend lists them.
import { useEffect, useState } from "react";
import type { ResultOf } from "../bridge";
import { useLanguage } from "../i18n";
import { desktopBackend, type StepBackend } from "./modelRoutine";
import { INSTALLED_PACK_TEXT } from "./packs";

type Status = ResultOf<"distribution_status">;

/** A text error unchanged, an error object's message, else "API unavailable". */
export function distributionErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "API unavailable";
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand("copy");
    } finally {
      area.remove();
    }
  }
}

export function DistributionTab({ backend = desktopBackend }: { backend?: StepBackend }) {
  const { t } = useLanguage();
  const [status, setStatus] = useState<Status | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(true);

  useEffect(() => {
    let live = true;
    backend.call("distribution_status").then(
      (answer) => {
        if (live) setStatus(answer);
      },
      (failure: unknown) => {
        console.error("[DistributionTab] fetchStatus error:", failure);
        if (live) setError(distributionErrorText(failure));
      },
    ).finally(() => {
      if (live) setWaiting(false);
    });
    return () => {
      live = false;
    };
  }, [backend]);

  const rows = Object.entries(status?.packs ?? {});
  const installed = rows.filter(([, pack]) => pack?.installed === true).length;
  const count = status ? rows.length : 4;
  const allInstalled = status !== null && installed === rows.length;

  return (
    <div className="distribution-tab">
      {waiting && <div className="distribution-loading">{t("dist.loading", "Loading model status…")}</div>}
      <div className="distribution-head">
        <strong>{t("dist.title", "Model Packs")}</strong>
        <span className="distribution-count">{installed + " / " + count + " " + t("dist.installed", "installed")}</span>
        {allInstalled ? (
          <span className="distribution-badge" style={{ color: "#3fb950" }}>
            {"✓ " + t("dist.all_installed", "All Models Installed")}
          </span>
        ) : (
          <span className="distribution-badge" style={{ color: "#f0a500" }}>
            {"⚠ " + t("dist.missing", "Models Missing")}
          </span>
        )}
      </div>
      {error !== null && (
        <div className="distribution-error" role="alert" style={{ color: "#ff4d4d" }}>
          {error}
        </div>
      )}
      <ul className="distribution-list">
        {rows.map(([id, pack]) => {
          const text = INSTALLED_PACK_TEXT[id];
          const present = pack?.installed === true;
          return (
            <li key={id} className="distribution-row" data-pack={id}>
              {text && <img src={text.image} alt="" width={32} height={32} style={{ opacity: present ? 1 : 0.4 }} />}
              <span className="distribution-text">
                <span className="distribution-label">{text?.label ?? id}</span>
                <span className="distribution-desc">
                  {(text?.desc ?? "") + " · " + String(pack?.size_mb ?? "") + " MB"}
                </span>
              </span>
              <span className={"distribution-chip" + (present ? " installed" : " missing")}>
                {present ? "✓ " + t("dist.installed_label", "Installed") : t("dist.missing_label", "Missing")}
              </span>
            </li>
          );
        })}
      </ul>
      {status !== null && !allInstalled && (
        <div className="distribution-hint">{"💡 " + t("dist.run_wizard", "Run the setup wizard again to download the missing packs.")}</div>
      )}
      {status !== null && (
        <div className="distribution-storage">
          <div>{t("dist.storage_location", "Storage location")}</div>
          <code className="distribution-path" title={status.models_dir}>
            {status.models_dir}
          </code>
          <button type="button" onClick={() => void copyText(status.models_dir)}>
            {"📋 " + t("dist.copy", "Copy")}
          </button>
          <div>{"⚠ " + t("dist.persist_warning", "Models are kept in this folder across updates; do not delete it.")}</div>
        </div>
      )}
    </div>
  );
}
