// The three vitals charts; loaded with the Vitals tab, so the charting library stays out of
// the entry script.
import { memo } from "react";
import { CartesianGrid, Line, LineChart, ReferenceLine, Tooltip, XAxis, YAxis } from "recharts";
import { useLanguage } from "../i18n";
import type { VitalsPoint } from "./vitalsSeries";

const HOUR_MS = 3_600_000;

function clock(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

interface LineSpec {
  key: keyof VitalsPoint;
  color: string;
  nameKey: string;
  name: string;
  axis?: string;
}

interface ChartSpec {
  titleKey: string;
  title: string;
  axes: { id: string; domain: [number, number]; ticks: number; unit?: string; right?: boolean }[];
  lines: LineSpec[];
  references: { axis: string; y: number; color: string; label?: string }[];
}

const CHARTS: readonly ChartSpec[] = [
  {
    titleKey: "ward.chart_cardiovascular",
    title: "Cardiovascular",
    axes: [{ id: "left", domain: [0, 200], ticks: 5 }],
    lines: [
      { key: "hr", color: "#e74c3c", nameKey: "ward.chart_heart_rate", name: "Heart Rate", axis: "left" },
      { key: "sbp", color: "#3498db", nameKey: "ward.chart_systolic_bp", name: "Systolic BP", axis: "left" },
    ],
    references: [
      { axis: "left", y: 60, color: "#e74c3c" },
      { axis: "left", y: 100, color: "#e74c3c" },
      { axis: "left", y: 120, color: "#3498db" },
    ],
  },
  {
    titleKey: "ward.chart_respiratory",
    title: "Respiratory",
    axes: [
      { id: "spo2", domain: [80, 100], ticks: 5, unit: "%" },
      { id: "rr", domain: [0, 40], ticks: 5, unit: "/min", right: true },
    ],
    lines: [
      { key: "spo2", color: "#2ecc71", nameKey: "ward.chart_spo2", name: "SpO₂ %", axis: "spo2" },
      { key: "rr", color: "#f39c12", nameKey: "ward.chart_resp_rate", name: "Resp Rate", axis: "rr" },
    ],
    references: [
      { axis: "spo2", y: 95, color: "#2ecc71", label: "95%" },
      { axis: "rr", y: 12, color: "#f39c12" },
      { axis: "rr", y: 20, color: "#f39c12" },
    ],
  },
  {
    titleKey: "ward.chart_neuro_temp",
    title: "Neuro & Temperature",
    axes: [
      { id: "gcs", domain: [0, 15], ticks: 4, unit: "GCS" },
      { id: "temp", domain: [34, 42], ticks: 5, unit: "°C", right: true },
    ],
    lines: [
      { key: "gcs", color: "#e67e22", nameKey: "ward.chart_gcs", name: "GCS", axis: "gcs" },
      { key: "temp", color: "#9b59b6", nameKey: "ward.chart_temp", name: "Temp °C", axis: "temp" },
    ],
    references: [
      { axis: "temp", y: 37, color: "#9b59b6", label: "37°C" },
      { axis: "gcs", y: 15, color: "#e67e22", label: "Normal" },
      { axis: "gcs", y: 8, color: "#e74c3c", label: "Severe" },
    ],
  },
];

function VitalsChartsView({ points, hours, now }: { points: readonly VitalsPoint[]; hours: number; now: number }) {
  const { t } = useLanguage();
  const from = now - hours * HOUR_MS;
  const shown = points.filter((point) => point.time >= from && point.time <= now);
  return (
    <div className="vitals-charts">
      {CHARTS.map((chart) => (
        <figure className="vitals-chart" key={chart.titleKey} data-chart={chart.titleKey}>
          <figcaption>{t(chart.titleKey, chart.title)}</figcaption>
          {/* sized by its box, in one pass: a wrapper that measures first draws every chart twice */}
          <LineChart responsive style={{ width: "100%", height: 220 }} data={shown} margin={{ top: 8, right: 16, bottom: 4, left: 0 }}>
              <CartesianGrid strokeDasharray="3 3" stroke="#30363d" />
              <XAxis dataKey="time" type="number" scale="time" domain={[from, now]} allowDataOverflow tickFormatter={clock} />
              {chart.axes.map((axis) => (
                <YAxis
                  key={axis.id}
                  yAxisId={axis.id}
                  orientation={axis.right ? "right" : "left"}
                  domain={axis.domain}
                  tickCount={axis.ticks}
                  unit={axis.unit}
                  allowDataOverflow
                />
              ))}
              <Tooltip labelFormatter={(value) => clock(Number(value))} />

              {chart.references.map((line) => (
                <ReferenceLine
                  key={line.axis + line.y}
                  yAxisId={line.axis}
                  y={line.y}
                  stroke={line.color}
                  strokeDasharray="4 4"
                  {...(line.label ? { label: line.label } : {})}
                />
              ))}
              {chart.lines.map((line) => (
                <Line
                  key={line.key}
                  yAxisId={line.axis}
                  dataKey={line.key}
                  name={t(line.nameKey, line.name)}
                  stroke={line.color}
                  dot={{ r: 3 }}
                  isAnimationActive={false}
                  connectNulls
                />
              ))}
          </LineChart>
          {/* the library's legend measures itself and lays the chart out a second time */}
          <ul className="vitals-legend">
            {chart.lines.map((line) => (
              <li key={line.key}>
                <span className="vitals-legend-swatch" style={{ background: line.color }} />
                {t(line.nameKey, line.name)}
              </li>
            ))}
          </ul>
        </figure>
      ))}
    </div>
  );
}

// The panel re-renders every second while a countdown runs; the charts only when their input changes.
export default memo(VitalsChartsView);
