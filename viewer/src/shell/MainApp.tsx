// The main application: the frame around the seven tabs.
import { useCallback, useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { isNative } from "../bridge";
import { useLanguage } from "../i18n";
import { storedName, storedRole } from "../mesh/identity";
import { initialReferenceState, places, type ReferenceBrowserState, type TabId } from "./places";
import { StorageWarning } from "./StorageWarning";
import { Badge, LanguageLogo, TopBar } from "./TopBar";
import { TABS } from "./tabs";

export const CHAT_BADGE_POLL_MS = 5000;

const TAB_HELP: CSSProperties = { position: "absolute", left: 16, bottom: 16 };
const SETTINGS_HELP: CSSProperties = { position: "absolute", left: 24, top: 24 };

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
      <places.HelpButton helpKey="help.settings" style={SETTINGS_HELP} />
      <places.IdentityCard />
      <Collapsible title={"📚 " + t("app.tab.reference", "Reference Library")}>
        <places.ReferenceLibrary state={props.reference} setState={props.setReference} />
      </Collapsible>
      <Collapsible title={t("settings.device_permissions", "Device Permissions")}>
        <places.DevicePermissions />
      </Collapsible>
      {isNative && (
        <Collapsible title="⚡ AI Performance" open>
          <places.AiPerformance />
        </Collapsible>
      )}
      <Collapsible title={"📦 " + t("settings.model_packs", "Model Packs")}>
        <places.ModelPacks />
      </Collapsible>
      {isNative && <places.UninstallButton />}
      <places.TermsNotice />
    </div>
  );
}

/** The Communication tab's badge, recomputed every 5 s while the main application is mounted. */
function useChatBadge(commsOpen: boolean): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let live = true;
    const poll = () => {
      places.unreadChatCount(commsOpen).then(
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

  const engine = places.useCallEngine(name || "Unknown", role);
  const callActive = places.useCallActive(engine);
  const tasks = places.useTaskBadge();
  const chatUnread = useChatBadge(tab === "comms");

  const { markSeen } = tasks;
  useEffect(() => {
    if (tab === "tasks") markSeen();
  }, [tab, markSeen, tasks.unread]);

  const updateReference = useCallback(
    (update: (state: ReferenceBrowserState) => ReferenceBrowserState) => setReference(update),
    [],
  );

  const badges: Partial<Record<TabId, number>> = { tasks: tasks.unread, comms: chatUnread };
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
            <places.Overview engine={engine} onSelectTab={setTab} />
            <places.HelpButton helpKey="help.tasks" style={TAB_HELP} />
          </section>
        )}
        <section className="tab-pane" data-tab="comms" hidden={!commsVisible}>
          <places.Comms engine={engine} visible={commsVisible} />
        </section>
        {tab === "intake" && (
          <section className="tab-pane" data-tab="intake">
            <places.Intake />
            <places.HelpButton helpKey="help.intake" style={TAB_HELP} />
          </section>
        )}
        {tab === "ward" && (
          <section className="tab-pane" data-tab="ward">
            <places.CareMap />
            <places.HelpButton helpKey="help.ward" style={TAB_HELP} />
          </section>
        )}
        {tab === "inventory" && (
          <section className="tab-pane" data-tab="inventory">
            <places.Inventory />
            <places.HelpButton helpKey="help.inventory" style={TAB_HELP} />
          </section>
        )}
        {tab === "childrens" && (
          <section className="tab-pane" data-tab="childrens">
            <places.ChildrensZone onClose={() => setTab("tasks")} />
            <places.HelpButton helpKey="help.childrens" style={TAB_HELP} />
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
          <places.HiddenNetworkPanel />
        </div>
      </div>
      {inferenceReady && (
        <div className={"triage-container" + (assistantOpen ? "" : " closed")}>
          <places.AssistantPanel open={assistantOpen} onClose={() => setAssistantOpen(false)} />
        </div>
      )}
    </div>
  );
}
