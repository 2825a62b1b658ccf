// The places later screens plug into. The frame runs with the stand-ins below; a screen that
// exists replaces its stand-in here, and nothing else in the frame changes.
import { lazy, Suspense, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { api } from "../bridge";
import type { Health } from "../bridge";
import { storedName } from "../mesh/identity";
import { HelpButton } from "../help/HelpButton";
import { CareIntake } from "../care/CareIntake";
import { FamilyLookupPage } from "../lookup/FamilyLookupPage";
import { CareMap } from "../record/CareMap";
import { countForMe } from "../comms/chatRules";
import { CommsPanel } from "../comms/CommsPanel";
import { NetworkPanel } from "../mesh/NetworkPanel";
import { Dashboard } from "../dashboard/Dashboard";
import { InventoryScreen } from "../inventory/InventoryScreen";
import { BroadcastReceiver } from "../alerts/BroadcastReceiver";
import { CallView } from "../calls/CallView";
import { IncomingCallBanner } from "../calls/IncomingCallBanner";
import { useCallSession, type CallSession } from "../calls/useCallSession";
import { TaskProvider, useTasks } from "../tasks/TaskProvider";
import { readStored, writeStored } from "../storage";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { DistributionTab } from "../onboarding/DistributionTab";
import { ReferenceBrowser } from "../reference/ReferenceBrowser";
import { LoadingScreen } from "../settings/LoadingScreen";
import { TriageAssistantPanel } from "../assistant/TriageAssistantPanel";
import { AiPerformance, DevicePermissions, IdentityCard, TermsNotice, UninstallButton } from "../settings/SettingsSections";

export type TabId = "tasks" | "comms" | "intake" | "ward" | "inventory" | "childrens" | "settings";

/** The call engine shared by the Communication panel and the overview; opaque to the frame. */
export type CallEngine = { readonly active?: boolean } & object;

/** Section, filter and selection of the reference library, kept by the root across tab changes. */
export interface ReferenceBrowserState {
  section: string;
  filter: string;
  loaded: Record<string, unknown[]>;
  selectedId: string | null;
  detail: unknown;
  lang: string;
}

export const initialReferenceState: ReferenceBrowserState = {
  section: "assessments",
  filter: "",
  loaded: {},
  selectedId: null,
  detail: null,
  lang: "",
};

export interface TaskBadge {
  unread: number;
  markSeen: () => void;
}

// The games and their animation library load only when the zone is first opened.
const LazyChildrensZone = lazy(() => import("../childrens/ChildrensZone"));
const LazyPatientPortal = lazy(() => import("../portal/PatientPortal"));
function PatientPortalPlace() {
  return (
    <Suspense fallback={<main className="patient-portal" />}>
      <LazyPatientPortal />
    </Suspense>
  );
}
function ChildrensZonePlace({ onClose }: { onClose: () => void }) {
  return (
    <Suspense fallback={null}>
      <LazyChildrensZone onClose={onClose} />
    </Suspense>
  );
}

export const SEEN_MESSAGES_KEY = "kivo-mesh-last-seen-msgs";

// The Communication tab's unread count: messages to everyone or to this device's name; while
// the tab is open the count is stored as seen.
async function unreadChatCount(commsOpen: boolean): Promise<number> {
  const messages = await api("get_chat", "/mesh/chat");
  const count = countForMe(Array.isArray(messages) ? messages : [], storedName());
  if (commsOpen) {
    writeStored("local", SEEN_MESSAGES_KEY, String(count));
    return 0;
  }
  const seen = Number.parseInt(readStored("local", SEEN_MESSAGES_KEY) ?? "", 10);
  return Math.max(0, count - (Number.isFinite(seen) ? seen : 0));
}

function useTaskBadge(): TaskBadge {
  const { unread, markTasksSeen } = useTasks();
  return { unread, markSeen: markTasksSeen };
}

const asSession = (engine: CallEngine | null) => (engine && "startCall" in engine ? (engine as CallSession) : null);

// The overview tab: the dashboard, whose tasks panel can call a patient through the engine.
function OverviewPlace({ engine, onSelectTab }: { engine: CallEngine | null; onSelectTab: (tab: TabId) => void }) {
  const session = asSession(engine);
  return (
    <Dashboard
      onSelectTab={onSelectTab}
      networkPanel={({ counters, onSelect }) => (
        <NetworkPanel variant="embedded" stats={{ wards: counters.wards, patients: counters.patients, critical: counters.critical }} onStatSelect={onSelect} />
      )}
      callBusy={engine?.active === true || (session !== null && session.callPhase !== "idle")}
      {...(session
        ? {
            onCallPatient: (clientId: string, name: string, kind: "voice" | "video") =>
              void session.startCall({ id: clientId, name, role: "patient", status: "connected" }, kind),
          }
        : {})}
    />
  );
}

function CommsStandIn({ engine }: { engine: CallEngine | null; visible: boolean }) {
  const session = asSession(engine);
  const idle = session !== null && !session.callActive && session.callPhase === "idle";
  return (
    <>
      {session && <CallView engine={session} />}
      <CommsPanel
        callActive={engine?.active === true}
        {...(idle ? { onCall: (member, kind) => void session.startCall(member, kind) } : {})}
      />
    </>
  );
}

// The hub connection with what its pushes raise on every tab: cards, toasts, the ringing bar.
// The frame keeps this place hidden, so what must be seen goes to the page's body.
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

export const places = {
  /** Task store around the whole root (tasks board). */
  TaskProvider: TaskProvider as (props: { children: ReactNode }) => ReactNode,
  /** Unread count of the task store for the overview tab's badge. */
  useTaskBadge,
  /** Path /patient, or a stored role "patient". */
  PatientPortal: PatientPortalPlace as () => ReactNode,
  /** Path /lookup. */
  FamilyLookup: FamilyLookupPage as () => ReactNode,
  /** Root state "loading", with the last readiness answer. */
  LoadingScreen: LoadingScreen as (props: { health: Health | null }) => ReactNode,
  /** First-run wizard around the setup screen and the main application. */
  OnboardingWizard: OnboardingWizard as (props: { children: ReactNode }) => ReactNode,
  /** The network component full height as the setup screen. */
  SetupScreen: (() => <NetworkPanel variant="full" />) as () => ReactNode,
  /** The network component embedded and hidden, on every tab: it owns the hub connection. */
  HiddenNetworkPanel: HiddenHub as () => ReactNode,
  /** Created once by the main application for the stored name and role. */
  useCallEngine: useCallSession as (name: string, role: string) => CallEngine | null,
  /** Whether a call runs (the Communication panel then shows on every tab). */
  useCallActive: (engine: CallEngine | null): boolean => engine?.active === true,
  Overview: OverviewPlace as (props: { engine: CallEngine | null; onSelectTab: (tab: TabId) => void }) => ReactNode,
  Comms: CommsStandIn as (props: { engine: CallEngine | null; visible: boolean }) => ReactNode,
  Intake: CareIntake as () => ReactNode,
  CareMap: CareMap as () => ReactNode,
  Inventory: InventoryScreen as () => ReactNode,
  ChildrensZone: ChildrensZonePlace as (props: { onClose: () => void }) => ReactNode,
  /** Spoken help button of a screen. */
  HelpButton: HelpButton as (props: { helpKey: string; style?: CSSProperties }) => ReactNode,
  /** Assistant panel beside the content, mounted only while the language model is ready. */
  AssistantPanel: (({ onClose }) => <TriageAssistantPanel onClose={onClose} />) as (props: {
    open: boolean;
    onClose: () => void;
  }) => ReactNode,
  unreadChatCount,
  // settings page, in its order
  IdentityCard: IdentityCard as () => ReactNode,
  ReferenceLibrary: ReferenceBrowser as (props: {
    state: ReferenceBrowserState;
    setState: (update: (state: ReferenceBrowserState) => ReferenceBrowserState) => void;
  }) => ReactNode,
  DevicePermissions: DevicePermissions as () => ReactNode,
  AiPerformance: AiPerformance as () => ReactNode,
  ModelPacks: DistributionTab as () => ReactNode,
  UninstallButton: UninstallButton as () => ReactNode,
  TermsNotice: TermsNotice as () => ReactNode,
};
