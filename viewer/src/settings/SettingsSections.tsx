// The device's own sections of the Settings tab: identity card with its picture, permissions,
// the language model's performance profile, the uninstall button and the closing notice.
import { useEffect, useRef, useState } from "react";
import { authorizedFetch, errorText, invokeCommand, resolveUrl } from "../bridge";
import { useLanguage } from "../i18n";
import { KEYS, storedClientId, storedName, storedRole } from "../mesh/identity";
import { readStored, removeStored, writeStored } from "../storage";

export const AVATAR_SIZE = 128;
export const AVATAR_QUALITY = 0.8;

const ROLE_COLOR: Record<string, string> = { leader: "#3fb950", medic: "#58a6ff" };

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable picture"));
    reader.readAsDataURL(file);
  });
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("not a picture"));
    image.src = src;
  });
}

/** The picture's centred square, drawn at 128 × 128 and encoded as WebP at quality 0.8. */
export async function avatarFromFile(file: Blob): Promise<{ dataUrl: string; blob: Blob | null }> {
  const image = await loadImage(await readAsDataUrl(file));
  const side = Math.min(image.naturalWidth || image.width, image.naturalHeight || image.height);
  const sx = ((image.naturalWidth || image.width) - side) / 2;
  const sy = ((image.naturalHeight || image.height) - side) / 2;
  const canvas = document.createElement("canvas");
  canvas.width = AVATAR_SIZE;
  canvas.height = AVATAR_SIZE;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2D canvas");
  context.drawImage(image, sx, sy, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
  const dataUrl = canvas.toDataURL("image/webp", AVATAR_QUALITY);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/webp", AVATAR_QUALITY));
  return { dataUrl, blob };
}

/** Stores the picture, tells the page, and uploads it when this device has a client id. */
export async function saveAvatar(dataUrl: string, blob: Blob | null): Promise<void> {
  writeStored("local", KEYS.avatar, dataUrl);
  window.dispatchEvent(new Event("storage"));
  const clientId = storedClientId();
  if (!clientId || !blob) return;
  const form = new FormData();
  form.append("file", blob, "avatar.webp");
  try {
    await authorizedFetch(resolveUrl("/api/roster/" + encodeURIComponent(clientId) + "/avatar"), { method: "POST", body: form });
  } catch {
    // the picture stays on this device; the next change uploads again
  }
}

export function IdentityCard() {
  const [avatar, setAvatar] = useState(() => readStored("local", KEYS.avatar));
  const picker = useRef<HTMLInputElement>(null);
  const name = storedName();
  const role = storedRole();
  const clientId = storedClientId();
  const choose = async (file: File | undefined) => {
    try {
      if (!file) return;
      const made = await avatarFromFile(file);
      setAvatar(made.dataUrl);
      await saveAvatar(made.dataUrl, made.blob);
    } catch (error) {
      console.warn("[Settings] Profile picture not changed:", errorText(error));
    } finally {
      if (picker.current) picker.current.value = "";
    }
  };
  return (
    <div className="identity-card">
      <button type="button" className="identity-avatar" title="Change profile picture" onClick={() => picker.current?.click()}>
        {avatar ? <img src={avatar} alt="" width={64} height={64} /> : <span aria-hidden="true">👤</span>}
      </button>
      <input
        ref={picker}
        type="file"
        accept="image/*"
        hidden
        data-testid="avatar-picker"
        onChange={(event) => void choose(event.target.files?.[0])}
      />
      <div className="identity-text">
        <div className="identity-name">{name || "Not set"}</div>
        <span className="identity-role" style={{ background: ROLE_COLOR[role] ?? "#8b949e" }}>
          {role || "N/A"}
        </span>
        <div className="identity-id">{clientId || "No ID"}</div>
      </div>
    </div>
  );
}

export function DevicePermissions({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const { t } = useLanguage();
  const rows = [
    ["🔊 " + t("settings.audio_playback", "Audio playback"), t("settings.audio_desc", "Spoken help, announcements and translated speech.")],
    ["🎤 " + t("settings.microphone", "Microphone"), t("settings.mic_desc", "Voice notes, calls and live translation.")],
    ["📷 " + t("settings.camera", "Camera"), t("settings.camera_desc", "Video calls and photos of wounds and documents.")],
  ];
  return (
    <div className="device-permissions">
      <p>{t("settings.device_permissions_desc", "What this device lets KIVO use. Your browser asks before the first use.")}</p>
      <ul>
        {rows.map(([title, desc]) => (
          <li key={title}>
            <strong>{title}</strong> <span>{desc}</span>
          </li>
        ))}
      </ul>
      <button
        type="button"
        onClick={() => {
          removeStored("local", "kivo-permissions-granted");
          reload();
        }}
      >
        {t("settings.reset_perm_gate", "Run the permission check again")}
      </button>
    </div>
  );
}

interface Performance {
  requested?: unknown;
  active?: unknown;
  accelerator_available?: unknown;
}

export function AiPerformance() {
  const [status, setStatus] = useState<Performance | null>(null);
  const [changing, setChanging] = useState(false);
  useEffect(() => {
    let live = true;
    invokeCommand("inference_performance_status").then(
      (answer) => {
        if (live) setStatus(answer as Performance);
      },
      (error: unknown) => console.warn("Performance status unavailable:", errorText(error)),
    );
    return () => {
      live = false;
    };
  }, []);
  const choose = async (profile: "low" | "high") => {
    setChanging(true);
    try {
      setStatus((await invokeCommand("set_inference_performance", { profile })) as Performance);
    } catch (error) {
      console.error("Could not change inference performance:", errorText(error));
    } finally {
      setChanging(false);
    }
  };
  const accelerator = status?.accelerator_available !== false;
  const active = typeof status?.active === "string" && status.active ? status.active : "stopped";
  return (
    <div className="ai-performance">
      <p>
        Low is the portable CPU profile. High uses the bundled accelerator and must pass the same startup contract; KIVO
        never changes engines silently.
      </p>
      <div className="ai-performance-buttons">
        <button
          type="button"
          className={status?.requested === "low" ? "selected" : ""}
          aria-pressed={status?.requested === "low"}
          disabled={changing}
          onClick={() => void choose("low")}
        >
          <strong>Low</strong>
          <span>Maximum compatibility</span>
        </button>
        <button
          type="button"
          className={status?.requested === "high" ? "selected" : ""}
          aria-pressed={status?.requested === "high"}
          disabled={changing || !accelerator}
          onClick={() => void choose("high")}
        >
          <strong>High</strong>
          <span>{accelerator ? "Use available accelerator" : "Accelerator not installed"}</span>
        </button>
      </div>
      <p className="ai-performance-active">{"Active engine: " + active + ". Changes apply on the next model start."}</p>
    </div>
  );
}

export function UninstallButton() {
  const { t } = useLanguage();
  return (
    <div className="settings-uninstall">
      <button
        type="button"
        className="danger"
        aria-label={t("settings.uninstall_aria", "Uninstall KIVO application")}
        onClick={() => {
          invokeCommand("trigger_uninstall").catch((error: unknown) => console.error("Uninstall error:", errorText(error)));
        }}
      >
        {t("settings.uninstall_btn", "Uninstall KIVO")}
      </button>
      <p>{t("settings.uninstall_desc", "Opens the system's uninstaller for KIVO.")}</p>
    </div>
  );
}

export function TermsNotice() {
  return (
    <p className="settings-notice">
      KIVO Fieldkit is an informational coordination tool, not a certified medical device. Every AI-generated guidance must
      be verified by a qualified professional before clinical use.
    </p>
  );
}
