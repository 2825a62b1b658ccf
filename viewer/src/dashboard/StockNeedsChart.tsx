// Stock against need per item name. Loaded on demand: the charting library stays out of the
// entry script and is fetched only when the stock panel opens.
import { useEffect, useMemo, useState } from "react";
import { Bar, BarChart, CartesianGrid, Legend, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import { getInventory, listPatientsFull } from "../bridge";
import { subscribe } from "../events";
import type { InventoryItem, PatientRecord } from "../bridge";
import { useLanguage } from "../i18n";
import { useTasks } from "../tasks/TaskProvider";
import { stockNeedRows, supplyRequests } from "./figures";

export const CHART_REFRESH_MS = 15000;

export default function StockNeedsChart() {
  const { t } = useLanguage();
  const { tasks } = useTasks();
  const [items, setItems] = useState<InventoryItem[] | null>(null);
  const [patients, setPatients] = useState<PatientRecord[]>([]);

  useEffect(() => {
    let live = true;
    const load = async () => {
      const [list, records] = await Promise.all([getInventory().catch(() => null), listPatientsFull("active").catch(() => null)]);
      if (!live) return;
      if (Array.isArray(list)) setItems(list);
      if (Array.isArray(records)) setPatients(records.filter((p) => p.status === "active"));
    };
    void load();
    const timer = setInterval(() => void load(), CHART_REFRESH_MS);
    const onUpdate = () => void load();
    const stopUpdates = subscribe("kivo-inventory-update", onUpdate);
    return () => {
      live = false;
      clearInterval(timer);
      stopUpdates();
    };
  }, []);

  const requests = useMemo(() => supplyRequests(tasks, items ?? []), [tasks, items]);
  const stockKey = t("inv.stock", "Stock");
  const needKey = t("inv.need", "Need");
  const data = useMemo(
    () => stockNeedRows(items ?? [], patients, requests).map((row) => ({ name: row.name, [stockKey]: row.stock, [needKey]: row.need })),
    [items, patients, requests, stockKey, needKey],
  );

  if (!items || items.length === 0) return null;
  const needs = patients.length > 0 || requests.length > 0;
  return (
    <div className="stock-needs-chart">
      <div className="chart-title">
        <strong>{needs ? t("inv.needs_vs_stock", "Needs vs Stock") : t("inv.stock_overview", "Stock Overview")}</strong>
        {needs && (
          <span className="chart-subtitle">
            {patients.length + " " + t("inv.active_patients", "active patients")}
            {requests.length > 0 && " · " + requests.length + " open supply request" + (requests.length === 1 ? "" : "s")}
          </span>
        )}
      </div>
      <div style={{ width: "100%", height: 220 }}>
        <ResponsiveContainer width="100%" height={220} initialDimension={{ width: 600, height: 220 }}>
          <BarChart data={data}>
            <CartesianGrid strokeDasharray="3 3" stroke="#333" vertical={false} />
            <XAxis dataKey="name" />
            <YAxis allowDecimals={false} />
            <Tooltip />
            <Legend />
            {needs && <Bar dataKey={needKey} fill="#e74c3c" radius={[4, 4, 0, 0]} maxBarSize={60} isAnimationActive={false} />}
            <Bar dataKey={stockKey} fill="#3fb950" radius={[4, 4, 0, 0]} maxBarSize={60} isAnimationActive={false} />
          </BarChart>
        </ResponsiveContainer>
      </div>
    </div>
  );
}
