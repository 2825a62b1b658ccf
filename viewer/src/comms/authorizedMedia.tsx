// Pictures and files that the conductor protects with the field session. An <img> or a link
// sends no credential, and the desktop window may show images only from its own origin, so
// these are fetched with the credential and shown from object URLs, released on unmount.
import { useEffect, useState, type CSSProperties } from "react";
import { authorizedFetch, resolveUrl } from "../bridge";

export const CHAT_ATTACHMENT_PREFIX = "/api/mesh/chat/attachments/";
export const ROSTER_PREFIX = "/api/roster/";

/**
 * Whether `url` is a path of this conductor under `prefix`: no scheme, no host ("//"), no
 * ".." segment (also percent-encoded), no backslash. Anything else a sender stored is shown as
 * text, never followed.
 */
export function isSafeLocalPath(url: unknown, prefix: string): url is string {
  if (typeof url !== "string" || !url.startsWith(prefix)) return false;
  if (url.includes("//") || url.includes("\\")) return false;
  let decoded: string;
  try {
    decoded = decodeURIComponent(url);
  } catch {
    return false;
  }
  if (decoded.includes("\\") || decoded.includes("//")) return false;
  return !decoded.split(/[/?#]/).some((segment) => segment === "..");
}

/** The object URL of the protected file at `path`, or null until loaded (or when it fails). */
export function useAuthorizedObjectUrl(path: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!path) return;
    let live = true;
    let made: string | null = null;
    authorizedFetch(resolveUrl(path))
      .then(async (response) => {
        if (!response.ok) return;
        const blob = await response.blob();
        if (!live) return;
        made = URL.createObjectURL(blob);
        setUrl(made);
      })
      .catch(() => {});
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path]);
  return url;
}

export function AuthorizedImage(props: { path: string; alt: string; style?: CSSProperties; className?: string }) {
  const url = useAuthorizedObjectUrl(props.path);
  if (!url) return null;
  return <img src={url} alt={props.alt} style={props.style} className={props.className} />;
}

/** A roster avatar, drawn only when the address is the conductor's own roster path. */
export function Avatar(props: { url: string | undefined; size: number; alt?: string; ring?: string }) {
  const safe = isSafeLocalPath(props.url, ROSTER_PREFIX) ? props.url : null;
  const url = useAuthorizedObjectUrl(safe);
  if (!url) return null;
  return (
    <img
      src={url}
      alt={props.alt ?? ""}
      width={props.size}
      height={props.size}
      style={{ borderRadius: "50%", objectFit: "cover", border: props.ring ? "2px solid " + props.ring : undefined }}
    />
  );
}
