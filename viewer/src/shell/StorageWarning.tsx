// The window's banner for patients the conductor could not open at start-up: they are missing
// from every list, so the operator must see how many and which file to look at.
import { useEffect, useState } from "react";
import { nativeCall } from "../bridge";

export const STORAGE_WARNING_POLL_MS = 15_000;

/** The start-up's warnings about patient files (none in a browser, where the call is absent). */
export async function patientFileWarnings(): Promise<string[]> {
  const status = await nativeCall("startup_status");
  const warnings = status && Array.isArray(status.warnings) ? status.warnings : [];
  return warnings.filter((warning) => typeof warning === "string" && warning.includes("patient file"));
}

export function StorageWarning() {
  const [warnings, setWarnings] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    const poll = () =>
      void patientFileWarnings().then((found) => {
        if (live) setWarnings(found);
      });
    poll();
    const timer = setInterval(poll, STORAGE_WARNING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (warnings.length === 0) return null;
  return (
    <div className="storage-warning" role="alert" style={{ padding: "6px 12px", background: "#5a1d1d", color: "#fff" }}>
      {warnings.map((warning) => (
        <div key={warning}>{warning}</div>
      ))}
    </div>
  );
}
