// The main application: the frame around the seven tabs.
import { lazy, Suspense, useCallback, useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { isNative } from "../bridge";
import { BroadcastReceiver } from "../alerts/BroadcastReceiver";
import { TriageAssistantPanel } from "../assistant/TriageAssistantPanel";
import { CallView } from "../calls/CallView";
import { IncomingCallBanner } from "../calls/IncomingCallBanner";
import { useCallSession, type CallSession } from "../calls/useCallSession";
import { CareIntake } from "../care/CareIntake";
import { CommsPanel } from "../comms/CommsPanel";
import { unreadChatCount } from "../comms/unreadChat";
import { Dashboard } from "../dashboard/Dashboard";
import { HelpButton } from "../help/HelpButton";
import { useLanguage } from "../i18n";
import { InventoryScreen } from "../inventory/InventoryScreen";
import { storedName, storedRole } from "../mesh/identity";
import { NetworkPanel } from "../mesh/NetworkPanel";
import { DistributionTab } from "../onboarding/DistributionTab";
import { CareMap } from "../record/CareMap";
import { ReferenceBrowser } from "../reference/ReferenceBrowser";
import { initialReferenceState, type ReferenceBrowserState } from "../reference/referenceState";
import { AiPerformance, DevicePermissions, IdentityCard, TermsNotice, UninstallButton } from "../settings/SettingsSections";
import { useTasks } from "../tasks/TaskProvider";
import { StorageWarning } from "./StorageWarning";
import { Badge, LanguageLogo, TopBar } from "./TopBar";
import { TABS, type TabId } from "./tabs";

export const CHAT_BADGE_POLL_MS = 5000;

const TAB_HELP: CSSProperties = { position: "absolute", left: 16, bottom: 16 };
const SETTINGS_HELP: CSSProperties = { position: "absolute", left: 24, top: 24 };

// The games and their animation library load only when the zone is first opened.
const LazyChildrensZone = lazy(() => import("../childrens/ChildrensZone"));
function ChildrensZone({ onClose }: { onClose: () => void }) {
  return (
    <Suspense fallback={null}>
      <LazyChildrensZone onClose={onClose} />
    </Suspense>
  );
}

// The overview tab: the dashboard, whose tasks panel can call a patient through the engine.
function Overview({ engine, onSelectTab }: { engine: CallSession; onSelectTab: (tab: TabId) => void }) {
  return (
    <Dashboard
      onSelectTab={onSelectTab}
      networkPanel={({ counters, onSelect }) => (
        <NetworkPanel variant="embedded" stats={{ wards: counters.wards, patients: counters.patients, critical: counters.critical }} onStatSelect={onSelect} />
      )}
      callBusy={engine.active === true || engine.callPhase !== "idle"}
      onCallPatient={(clientId: string, name: string, kind: "voice" | "video") =>
        void engine.startCall({ id: clientId, name, role: "patient", status: "connected" }, kind)
      }
    />
  );
}

function Comms({ engine }: { engine: CallSession }) {
  const idle = !engine.callActive && engine.callPhase === "idle";
  return (
    <>
      <CallView engine={engine} />
      <CommsPanel callActive={engine.active === true} {...(idle ? { onCall: (member, kind) => void engine.startCall(member, kind) } : {})} />
    </>
  );
}

// The hub connection with what its pushes raise on every tab: cards, toasts, the ringing bar.
// The frame keeps this component hidden, so what must be seen goes to the page's body.
function HiddenHub() {
  return (
    <>
      <NetworkPanel variant="hidden" />
      {createPortal(
        <>
          <BroadcastReceiver />
          <IncomingCallBanner />
        </>,
        document.body,
      )}
    </>
  );
}

function MobileDrawer(props: {
  tab: TabId;
  badges: Partial<Record<TabId, number>>;
  onSelect: (tab: TabId) => void;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="mobile-drawer-overlay" onClick={props.onClose}>
      <aside className="mobile-drawer" onClick={(event) => event.stopPropagation()}>
        <div className="mobile-drawer-header">
          <LanguageLogo height={24} />
          <span className="mobile-drawer-title">{t("app.title", "KIVO Fieldkit")}</span>
          <button type="button" className="mobile-drawer-close" aria-label="Close" onClick={props.onClose}>
            ×
          </button>
        </div>
        {TABS.map((row) => (
          <button
            key={row.id}
            type="button"
            className={"mobile-drawer-item" + (props.tab === row.id ? " active" : "")}
            onClick={() => {
              props.onSelect(row.id);
              props.onClose();
            }}
          >
            {row.drawerLabel(t)}
            <Badge count={props.badges[row.id] ?? 0} />
          </button>
        ))}
      </aside>
    </div>
  );
}

function Collapsible({ title, children, open = false }: { title: string; children: ReactNode; open?: boolean }) {
  return (
    <details className="settings-section" open={open}>
      <summary>{title}</summary>
      <div className="settings-section-body">{children}</div>
    </details>
  );
}

function SettingsPage(props: {
  reference: ReferenceBrowserState;
  setReference: (update: (state: ReferenceBrowserState) => ReferenceBrowserState) => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="settings-page">
      <HelpButton helpKey="help.settings" style={SETTINGS_HELP} />
      <IdentityCard />
      <Collapsible title={"📚 " + t("app.tab.reference", "Reference Library")}>
        <ReferenceBrowser state={props.reference} setState={props.setReference} />
      </Collapsible>
      <Collapsible title={t("settings.device_permissions", "Device Permissions")}>
        <DevicePermissions />
      </Collapsible>
      {isNative && (
        <Collapsible title="⚡ AI Performance" open>
          <AiPerformance />
        </Collapsible>
      )}
      <Collapsible title={"📦 " + t("settings.model_packs", "Model Packs")}>
        <DistributionTab />
      </Collapsible>
      {isNative && <UninstallButton />}
      <TermsNotice />
    </div>
  );
}

/** The Communication tab's badge, recomputed every 5 s while the main application is mounted. */
function useChatBadge(commsOpen: boolean): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let live = true;
    const poll = () => {
      unreadChatCount(commsOpen).then(
        (unread) => {
          if (live && typeof unread === "number") setCount(unread);
        },
        () => {
          // the badge keeps its last value
        },
      );
    };
    poll();
    const timer = setInterval(poll, CHAT_BADGE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [commsOpen]);
  return count;
}

export function MainApp({ inferenceReady, inferenceInstalled = true }: { inferenceReady: boolean; inferenceInstalled?: boolean }) {
  const { t, loading } = useLanguage();
  const [tab, setTab] = useState<TabId>("tasks");
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [reference, setReference] = useState<ReferenceBrowserState>(initialReferenceState);
  const [name] = useState(storedName);
  const [role] = useState(() => storedRole() || "responder");

  const engine = useCallSession(name || "Unknown", role);
  const callActive = engine.active === true;
  const { unread: tasksUnread, markTasksSeen: markSeen } = useTasks();
  const chatUnread = useChatBadge(tab === "comms");

  useEffect(() => {
    if (tab === "tasks") markSeen();
  }, [tab, markSeen, tasksUnread]);

  const updateReference = useCallback(
    (update: (state: ReferenceBrowserState) => ReferenceBrowserState) => setReference(update),
    [],
  );

  const badges: Partial<Record<TabId, number>> = { tasks: tasksUnread, comms: chatUnread };
  const framed = tab !== "childrens";
  const commsVisible = tab === "comms" || callActive;

  return (
    <div className="app">
      <div className="main-content">
        {loading && (
          <div className="translating-overlay" role="status">
            <div className="spinner" />
            <span>Translating…</span>
          </div>
        )}
        {framed && (
          <TopBar
            tab={tab}
            onSelect={setTab}
            badges={badges}
            name={name}
            inferenceReady={inferenceReady}
            inferenceInstalled={inferenceInstalled}
            assistantOpen={assistantOpen}
            onToggleAssistant={() => setAssistantOpen((open) => !open)}
            onOpenDrawer={() => setDrawerOpen(true)}
          />
        )}
        <StorageWarning />
        {drawerOpen && (
          <MobileDrawer tab={tab} badges={badges} onSelect={setTab} onClose={() => setDrawerOpen(false)} />
        )}

        {tab === "tasks" && (
          <section className="tab-pane" data-tab="tasks">
            <Overview engine={engine} onSelectTab={setTab} />
            <HelpButton helpKey="help.tasks" style={TAB_HELP} />
          </section>
        )}
        <section className="tab-pane" data-tab="comms" hidden={!commsVisible}>
          <Comms engine={engine} />
        </section>
        {tab === "intake" && (
          <section className="tab-pane" data-tab="intake">
            <CareIntake />
            <HelpButton helpKey="help.intake" style={TAB_HELP} />
          </section>
        )}
        {tab === "ward" && (
          <section className="tab-pane" data-tab="ward">
            <CareMap />
            <HelpButton helpKey="help.ward" style={TAB_HELP} />
          </section>
        )}
        {tab === "inventory" && (
          <section className="tab-pane" data-tab="inventory">
            <InventoryScreen />
            <HelpButton helpKey="help.inventory" style={TAB_HELP} />
          </section>
        )}
        {tab === "childrens" && (
          <section className="tab-pane" data-tab="childrens">
            <ChildrensZone onClose={() => setTab("tasks")} />
            <HelpButton helpKey="help.childrens" style={TAB_HELP} />
          </section>
        )}
        <section className="tab-pane" data-tab="settings" hidden={tab !== "settings"}>
          <SettingsPage reference={reference} setReference={updateReference} />
        </section>

        {framed && (
          <footer className="app-footer">
            <div>{t("app.footer", "For every hand that keeps care going where the grid ends.")}</div>
            <div className="app-footer-disclaimer">
              KIVO Fieldkit is an informational coordination tool, not a certified or cleared medical device; a
              qualified professional must verify all AI-generated guidance before clinical use.
            </div>
          </footer>
        )}
        <div className="hidden-network" hidden>
          <HiddenHub />
        </div>
      </div>
      {inferenceReady && (
        <div className={"triage-container" + (assistantOpen ? "" : " closed")}>
          <TriageAssistantPanel onClose={() => setAssistantOpen(false)} />
        </div>
      )}
    </div>
  );
}
