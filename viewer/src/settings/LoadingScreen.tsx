// The root's first screen while the identity check runs, with the models and ports panel once
// a readiness answer has arrived.
import type { Health } from "../bridge";
import { PRODUCT_TITLE } from "../shell/startup";

const GREEN = "#3fb950";
const AMBER = "#f0a500";

export const SERVICE_PORTS: readonly { label: string; port: string; ready?: (health: Health) => boolean }[] = [
  { label: "Mesh Host (WS)", port: ":7779" },
  { label: "HTTP API (REST)", port: ":7778" },
  { label: "Whisper Pipeline", port: ":7783", ready: (health) => health.stt_ready === true },
];

function ModelLine({ name, ready, text }: { name: string; ready: boolean; text: string }) {
  return (
    <li>
      {name}
      <span style={{ color: ready ? GREEN : AMBER }}>{text}</span>
    </li>
  );
}

export function LoadingScreen({ health }: { health: Health | null }) {
  return (
    <div className="kivo-splash" role="status">
      <div className="kivo-splash-spinner" />
      <div className="kivo-splash-title">{PRODUCT_TITLE}</div>
      <div className="kivo-splash-subtitle">Checking identity…</div>
      {health && (
        <div className="startup-panel">
          <div className="startup-panel-block">
            <div className="startup-panel-title">Models</div>
            <ul>
              <ModelLine
                name="LLM (GGUF): "
                ready={health.llm_ready === true}
                text={
                  health.llm_ready === true
                    ? "✓ " + (health.llm_model || "Ready")
                    : (health.llm_model ?? null) === null
                      ? "Not installed"
                      : "Loading…"
                }
              />
              <ModelLine name="NLLB: " ready={health.translation_ready === true} text={health.translation_ready === true ? "✓ Ready" : "Not loaded"} />
              <ModelLine name="Whisper: " ready={health.stt_ready === true} text={health.stt_ready === true ? "✓ Ready" : "Not loaded"} />
            </ul>
          </div>
          <div className="startup-panel-block">
            <div className="startup-panel-title">Network &amp; Sockets</div>
            <ul>
              {SERVICE_PORTS.map((row) => (
                <li key={row.port} data-port={row.port}>
                  {row.label}{" "}
                  <span style={{ color: !row.ready || row.ready(health) ? GREEN : AMBER }}>{row.port}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      )}
    </div>
  );
}
