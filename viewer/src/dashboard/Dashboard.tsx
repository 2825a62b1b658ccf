// The overview tab: the site's counters, the broadcast buttons, the network, tasks and stock
// panels, a printable summary and the family-lookup code.
import { Suspense, lazy, useEffect, useRef, useState, type ReactNode } from "react";
import { api, getInventory, listPatients, listWards } from "../bridge";
import { subscribe } from "../events";
import { useLanguage } from "../i18n";
import { useTasks } from "../tasks/TaskProvider";
import { TaskBoard, type CallKind, type TaskBoardHandle } from "../tasks/TaskBoard";
import { printHtmlDocument } from "../print/print";
import { countersOf, isAssistance, isOpenTask, type Counters } from "./figures";
import { lookupPage, summaryPage } from "./printPages";

export const DASHBOARD_REFRESH_MS = 15000;

const StockNeedsChart = lazy(() => import("./StockNeedsChart"));

export type DashboardTarget = "ward" | "inventory" | "childrens";

export interface DashboardProps {
  onSelectTab: (tab: DashboardTarget) => void;
  callBusy?: boolean;
  onCallPatient?: (clientId: string, name: string, kind: CallKind) => void;
  /** The network screens' embedded panel; empty until they exist. */
  networkPanel?: (props: { counters: Counters; onSelect: (figure: "critical" | "wards" | "patients") => void }) => ReactNode;
}

interface CardSpec {
  key: string;
  label: string;
  value: number;
  colour: string;
  onClick: () => void;
}

function sameCounters(a: Counters, b: Counters): boolean {
  return a.wards === b.wards && a.patients === b.patients && a.inventory === b.inventory && a.critical === b.critical;
}

function Panel({ id, icon, title, delay, open, onToggle, children, panelRef }: {
  id: string;
  icon: string;
  title: string;
  delay: number;
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
  panelRef?: React.Ref<HTMLElement>;
}) {
  return (
    <section ref={panelRef} className="dashboard-panel" data-panel={id} style={{ animationDelay: delay ? "-" + delay + "s" : "0s" }}>
      <span className="dashboard-panel-frame" aria-hidden="true" />
      <button type="button" className="dashboard-panel-head" aria-expanded={open} onClick={onToggle}>
        <span>{icon + " " + title}</span>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span>
      </button>
      {open && <div className="dashboard-panel-body">{children}</div>}
    </section>
  );
}

export function Dashboard({ onSelectTab, callBusy = false, onCallPatient, networkPanel }: DashboardProps) {
  const { t } = useLanguage();
  const { tasks } = useTasks();
  const [counters, setCounters] = useState<Counters>({ wards: 0, patients: 0, inventory: 0, critical: 0 });
  const shown = useRef(counters);
  const [panels, setPanels] = useState({ network: false, tasks: false, stock: false });
  const [summaryOpen, setSummaryOpen] = useState(false);
  const [lookup, setLookup] = useState<{ url: string; qr_image?: string } | null>(null);
  const board = useRef<TaskBoardHandle>(null);
  const tasksPanel = useRef<HTMLElement>(null);
  const [scrollToTasks, setScrollToTasks] = useState(false);
  const [pendingForm, setPendingForm] = useState<"announce" | "emergency" | null>(null);

  useEffect(() => {
    let live = true;
    const refresh = async () => {
      try {
        const [wards, patients, items] = await Promise.all([listWards(), listPatients(), getInventory()]);
        const next = countersOf(Array.isArray(wards) ? wards : [], Array.isArray(patients) ? patients : [], Array.isArray(items) ? items : []);
        // the same figures leave the overview as it is instead of rendering it again
        if (live && !sameCounters(shown.current, next)) {
          shown.current = next;
          setCounters(next);
        }
      } catch {
        // the counters keep their last figures
      }
    };
    void refresh();
    const timer = setInterval(() => void refresh(), DASHBOARD_REFRESH_MS);
    const onUpdate = () => void refresh();
    const stopUpdates = subscribe("kivo-inventory-update", onUpdate);
    return () => {
      live = false;
      clearInterval(timer);
      stopUpdates();
    };
  }, []);

  useEffect(() => {
    if (!scrollToTasks || !panels.tasks) return;
    tasksPanel.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    setScrollToTasks(false);
  }, [scrollToTasks, panels.tasks]);

  // The broadcast forms belong to the tasks board, which exists only while its panel is open.
  useEffect(() => {
    if (!pendingForm || !panels.tasks || !board.current) return;
    if (pendingForm === "announce") board.current.openAnnouncement();
    else board.current.openEmergency();
    setPendingForm(null);
  }, [pendingForm, panels.tasks]);

  const open = tasks.filter(isOpenTask);
  const assistance = open.filter(isAssistance).length;

  const cards: CardSpec[] = [
    { key: "wards", label: "Households / sites", value: counters.wards, colour: "var(--accent)", onClick: () => onSelectTab("ward") },
    { key: "patients", label: "People supported", value: counters.patients, colour: "#58a6ff", onClick: () => onSelectTab("ward") },
    {
      key: "open",
      label: "Open fieldkit needs",
      value: open.length,
      colour: open.length > 0 ? "#d7a84b" : "#3fb950",
      onClick: () => {
        setPanels((p) => ({ ...p, tasks: true }));
        setScrollToTasks(true);
      },
    },
    { key: "critical", label: "Stock alerts", value: counters.critical, colour: counters.critical > 0 ? "#e74c3c" : "#3fb950", onClick: () => onSelectTab("inventory") },
  ];

  const cardGrid = (clickable: boolean) => (
    <div className="dashboard-cards">
      {cards.map((card) => (
        <button
          key={card.key}
          type="button"
          className="dashboard-card"
          data-card={card.key}
          title={"Open " + card.label.toLowerCase()}
          disabled={!clickable}
          onClick={card.onClick}
        >
          <span className="dashboard-card-value" style={{ color: card.colour }}>
            {card.value}
          </span>
          <span className="dashboard-card-label">{card.label}</span>
        </button>
      ))}
    </div>
  );

  const openBroadcast = (kind: "announce" | "emergency") => {
    console.info(kind === "announce" ? "[Dashboard] Announce clicked, ref:" : "[Dashboard] Emergency clicked, ref:", board.current);
    setPanels((p) => ({ ...p, tasks: true }));
    setPendingForm(kind);
  };

  const openLookup = async () => {
    try {
      const answer = await api("public_lookup_qr", "/public/qr");
      if (answer && typeof answer.url === "string") setLookup(answer);
    } catch {
      // nothing to show without a link
    }
  };

  const printSummary = () =>
    void printHtmlDocument(
      summaryPage(
        cards.map((card) => ({ label: card.label, value: card.value })),
        open,
        new Date(),
      ),
    );

  return (
    <div className="dashboard">
      <header>
        <h2>Fieldkit Overview</h2>
        <p>Households, open needs, assistance requests, food, water, sanitation, and shared stock.</p>
      </header>
      {cardGrid(true)}
      <div className="dashboard-actions">
        <button type="button" onClick={() => openBroadcast("announce")}>
          {"📢 " + t("tasks.announce", "Announce")}
        </button>
        <button type="button" className="danger" onClick={() => openBroadcast("emergency")}>
          {"🚨 " + t("tasks.emergency", "Emergency")}
        </button>
        <button type="button" onClick={() => setSummaryOpen(true)}>
          🖨️ Fieldkit Summary
        </button>
        <button type="button" onClick={() => void openLookup()}>
          {"📱 " + t("settings.generate_lookup_qr", "Family Lookup QR")}
        </button>
        <button type="button" onClick={() => onSelectTab("childrens")}>
          🧸 Davoz Erez
        </button>
      </div>

      <Panel id="network" icon="🌐" title="Fieldkit Network" delay={0} open={panels.network} onToggle={() => setPanels((p) => ({ ...p, network: !p.network }))}>
        {networkPanel?.({
          counters,
          onSelect: (figure) => onSelectTab(figure === "critical" ? "inventory" : "ward"),
        })}
      </Panel>
      <Panel
        id="tasks"
        icon="📋"
        title="Fieldkit Needs & Tasks"
        delay={12}
        open={panels.tasks}
        panelRef={tasksPanel}
        onToggle={() => setPanels((p) => ({ ...p, tasks: !p.tasks }))}
      >
        <TaskBoard ref={board} callBusy={callBusy} {...(onCallPatient ? { onCallPatient } : {})} />
      </Panel>
      <Panel id="stock" icon="📦" title="Food, Water & Shared Stock" delay={24} open={panels.stock} onToggle={() => setPanels((p) => ({ ...p, stock: !p.stock }))}>
        <div className="dashboard-stock-total">{counters.inventory + " " + t("dashboard.items_total", "items")}</div>
        <Suspense fallback={null}>
          <StockNeedsChart />
        </Suspense>
      </Panel>

      {summaryOpen && (
        <div className="kivo-dialog-layer" role="dialog" aria-modal="true" aria-label="Fieldkit Summary">
          <div className="kivo-dialog dashboard-summary">
            <div className="modal-head">
              <h3>📋 Fieldkit Summary</h3>
              <button type="button" aria-label="Close" onClick={() => setSummaryOpen(false)}>
                ✕
              </button>
            </div>
            {cardGrid(false)}
            <h4>Open needs</h4>
            {open.length === 0 ? (
              <p>No open fieldkit needs.</p>
            ) : (
              <ul className="summary-needs">
                {open.map((task) => (
                  <li key={task.id}>
                    <strong>{task.title}</strong>
                    <div>{(task.assignee_name || "Unassigned") + " · " + task.priority}</div>
                  </li>
                ))}
              </ul>
            )}
            {assistance > 0 && (
              <p className="summary-assistance" style={{ color: "#e74c3c" }}>
                {assistance + " active assistance request" + (assistance === 1 ? "" : "s")}
              </p>
            )}
            <button type="button" onClick={printSummary}>
              {"🖨 " + t("settings.print_qr", "Print")}
            </button>
          </div>
        </div>
      )}

      {lookup && (
        <div className="lookup-overlay" role="dialog" aria-modal="true" aria-label={t("settings.family_lookup", "Family Lookup")} style={{ background: "rgba(0,0,0,0.85)" }}>
          <div className="lookup-card" style={{ width: 360 }}>
            <h3>{"📱 " + t("settings.family_lookup", "Family Lookup")}</h3>
            <p>{t("settings.family_lookup_desc", "Generate a QR code for families to look up patients on their own device")}</p>
            {lookup.qr_image && <img src={lookup.qr_image} width={200} height={200} alt="Family Lookup QR" />}
            <p>{t("lookup.subtitle", "Scan to search for patients")}</p>
            <code>{lookup.url}</code>
            <div className="dialog-buttons">
              <button type="button" onClick={() => void printHtmlDocument(lookupPage(lookup.url, lookup.qr_image))}>
                {"🖨 " + t("settings.print_qr", "Print")}
              </button>
              <button type="button" aria-label="Close" onClick={() => setLookup(null)}>
                ✕
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
