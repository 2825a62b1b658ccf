// The root's choice of screen and the main application's frame.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement, useEffect, type ComponentType, type ReactNode } from "react";
import { deferred, fakeFetch, fakeShell, json, removeShell, type SeenRequest } from "../testing/fakeBackend";
import { health as healthReport } from "../testing/records";

type Modules = {
  App: typeof import("./App").App;
  LanguageProvider: typeof import("../i18n").LanguageProvider;
  publish: typeof import("../events").publish;
};

// What a case puts in place of a screen or a hook the frame mounts; what is not set here is
// the real one.
type Stub = ComponentType<never>;
interface Stubs {
  PatientPortal?: Stub;
  FamilyLookupPage?: Stub;
  SetupScreen?: Stub;
  HiddenNetworkPanel?: Stub;
  OnboardingWizard?: Stub;
  Dashboard?: Stub;
  CommsPanel?: Stub;
  CallView?: Stub;
  BroadcastReceiver?: Stub;
  IncomingCallBanner?: Stub;
  CareIntake?: Stub;
  ChildrensZone?: Stub;
  TriageAssistantPanel?: Stub;
  IdentityCard?: Stub;
  DevicePermissions?: Stub;
  AiPerformance?: Stub;
  DistributionTab?: Stub;
  UninstallButton?: Stub;
  TermsNotice?: Stub;
  ReferenceBrowser?: Stub;
  useTasks?: () => { unread: number; markTasksSeen: () => void };
  useCallSession?: () => unknown;
  unreadChatCount?: (open: boolean) => Promise<number>;
}
const stubs = vi.hoisted(() => ({}) as Stubs);

function swap<M extends object>(real: M, ...names: (keyof Stubs & keyof M)[]): M {
  const out: Record<string, unknown> = { ...(real as Record<string, unknown>) };
  for (const name of names) {
    const original = real[name] as unknown as (...args: unknown[]) => unknown;
    out[name] = /^use|^unread/.test(name)
      ? (...args: unknown[]) => ((stubs[name] as typeof original | undefined) ?? original)(...args)
      : (props: object) => createElement((stubs[name] ?? original) as ComponentType<object>, props);
  }
  return out as M;
}

vi.mock("../portal/PatientPortal", async (original) => {
  const real = await original<typeof import("../portal/PatientPortal")>();
  const swapped = swap(real, "PatientPortal");
  return { ...swapped, default: swapped.PatientPortal };
});
vi.mock("../childrens/ChildrensZone", async (original) => {
  const real = await original<typeof import("../childrens/ChildrensZone")>();
  const swapped = swap(real, "ChildrensZone");
  return { ...swapped, default: swapped.ChildrensZone };
});
vi.mock("../mesh/NetworkPanel", async (original) => {
  const real = await original<typeof import("../mesh/NetworkPanel")>();
  return {
    ...real,
    NetworkPanel: (props: { variant?: string }) =>
      createElement(
        ((props.variant === "full" ? stubs.SetupScreen : props.variant === "hidden" ? stubs.HiddenNetworkPanel : undefined) ??
          real.NetworkPanel) as ComponentType<object>,
        props,
      ),
  };
});
vi.mock("../lookup/FamilyLookupPage", async (original) => swap(await original<typeof import("../lookup/FamilyLookupPage")>(), "FamilyLookupPage"));
vi.mock("../onboarding/OnboardingWizard", async (original) => swap(await original<typeof import("../onboarding/OnboardingWizard")>(), "OnboardingWizard"));
vi.mock("../dashboard/Dashboard", async (original) => swap(await original<typeof import("../dashboard/Dashboard")>(), "Dashboard"));
vi.mock("../comms/CommsPanel", async (original) => swap(await original<typeof import("../comms/CommsPanel")>(), "CommsPanel"));
vi.mock("../calls/CallView", async (original) => swap(await original<typeof import("../calls/CallView")>(), "CallView"));
vi.mock("../alerts/BroadcastReceiver", async (original) => swap(await original<typeof import("../alerts/BroadcastReceiver")>(), "BroadcastReceiver"));
vi.mock("../calls/IncomingCallBanner", async (original) => swap(await original<typeof import("../calls/IncomingCallBanner")>(), "IncomingCallBanner"));
vi.mock("../care/CareIntake", async (original) => swap(await original<typeof import("../care/CareIntake")>(), "CareIntake"));
vi.mock("../assistant/TriageAssistantPanel", async (original) =>
  swap(await original<typeof import("../assistant/TriageAssistantPanel")>(), "TriageAssistantPanel"),
);
vi.mock("../settings/SettingsSections", async (original) =>
  swap(await original<typeof import("../settings/SettingsSections")>(), "IdentityCard", "DevicePermissions", "AiPerformance", "UninstallButton", "TermsNotice"),
);
vi.mock("../onboarding/DistributionTab", async (original) => swap(await original<typeof import("../onboarding/DistributionTab")>(), "DistributionTab"));
vi.mock("../reference/ReferenceBrowser", async (original) => swap(await original<typeof import("../reference/ReferenceBrowser")>(), "ReferenceBrowser"));
vi.mock("../tasks/TaskProvider", async (original) => swap(await original<typeof import("../tasks/TaskProvider")>(), "useTasks"));
vi.mock("../calls/useCallSession", async (original) => swap(await original<typeof import("../calls/useCallSession")>(), "useCallSession"));
vi.mock("../comms/unreadChat", async (original) => swap(await original<typeof import("../comms/unreadChat")>(), "unreadChatCount"));

let m: Modules;

async function load(): Promise<Modules> {
  vi.resetModules();
  for (const key of Object.keys(stubs)) delete stubs[key as keyof Stubs];
  const [{ App }, { LanguageProvider }, { publish }] = await Promise.all([import("./App"), import("../i18n"), import("../events")]);
  // The frame is tested on its own: the screens that fill it, and the hub connection of the
  // hidden network component, have tests of their own.
  stubs.useTasks = () => ({ unread: 0, markTasksSeen: () => {} });
  stubs.Dashboard = () => null;
  stubs.CommsPanel = () => null;
  stubs.CallView = () => null;
  stubs.HiddenNetworkPanel = () => null;
  stubs.BroadcastReceiver = () => null;
  stubs.IncomingCallBanner = () => null;
  // The first-run wizard has tests of its own; here every device has passed it.
  stubs.OnboardingWizard = (({ children }: { children: ReactNode }) => <>{children}</>) as Stub;
  return { App, LanguageProvider, publish };
}

/** Lets a screen that loads on first use arrive. */
async function lazyLoaded() {
  await act(async () => {
    await vi.dynamicImportSettled();
    await vi.advanceTimersByTimeAsync(0);
  });
}

type Backend = { health?: () => Response | Promise<Response>; locale?: (code: string) => Response | Promise<Response> };

function backend({ health, locale }: Backend = {}): SeenRequest[] {
  return fakeFetch((r) => {
    const url = new URL(r.url);
    if (url.pathname === "/health") return health ? health() : Promise.reject(new TypeError("Failed to fetch"));
    const code = /^\/locales\/(\w+)\.json$/.exec(url.pathname)?.[1];
    if (code) return locale ? locale(code) : new Response("<!doctype html>", { status: 404 });
    return Promise.reject(new TypeError("Failed to fetch"));
  });
}

function identity(name: string | null, mode: string | null, role: string | null = null) {
  if (name !== null) localStorage.setItem("kivo-mesh-name", name);
  if (mode !== null) localStorage.setItem("kivo-mesh-mode", mode);
  if (role !== null) localStorage.setItem("kivo-mesh-role", role);
}

function renderApp() {
  return render(
    <m.LanguageProvider>
      <m.App />
    </m.LanguageProvider>,
  );
}

/** Lets the 400 ms identity check pass. */
async function pastIdentityCheck() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(400);
  });
}

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  m = await load();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeShell();
  window.history.replaceState(null, "", "/");
  Reflect.deleteProperty(navigator, "getBattery");
});

describe("root routing", () => {
  beforeEach(async () => {
    // the portal loads on first use: here it is there before the first render asks for it
    await import("../portal/PatientPortal");
    stubs.PatientPortal = () => <main>patient portal</main>;
    stubs.FamilyLookupPage = () => <main>family lookup</main>;
    stubs.SetupScreen = () => <main>setup screen</main>;
    stubs.OnboardingWizard = (({ children }: { children: ReactNode }) => <div data-testid="wizard">{children}</div>) as Stub;
  });

  it.each([
    { path: "/patient", role: null, shows: "patient portal" },
    { path: "/patient/", role: null, shows: "patient portal" },
    { path: "/", role: "patient", shows: "patient portal" },
    { path: "/lookup", role: "patient", shows: "patient portal" },
    { path: "/lookup", role: "medic", shows: "family lookup" },
  ])("$path with role $role shows the $shows, never the wizard or the top bar", async ({ path, role, shows }) => {
    window.history.replaceState(null, "", path);
    identity("Ana", "client", role);
    backend();
    const { container } = renderApp();
    await lazyLoaded();
    expect(screen.getByText(shows)).toBeTruthy();
    await pastIdentityCheck();
    expect(screen.getByText(shows)).toBeTruthy();
    expect(screen.queryByTestId("wizard")).toBeNull();
    expect(container.querySelector(".topbar")).toBeNull();
  });

  it("with no stored name shows the setup screen after 400 ms even when the backend is down", async () => {
    backend();
    renderApp();
    expect(screen.getByRole("status").textContent).toContain("KIVO Fieldkit");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(399);
    });
    expect(screen.queryByText("setup screen")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(within(screen.getByTestId("wizard")).getByText("setup screen")).toBeTruthy();
  });

  it.each([
    { name: "Ana", mode: "setup", shows: "setup" },
    { name: "  ", mode: "client", shows: "setup" },
    { name: "Ana", mode: " ", shows: "setup" },
    { name: "Ana", mode: "client", shows: "main" },
    { name: "Ana", mode: "leader", shows: "main" },
  ])("name $name and mode $mode give the $shows screen", async ({ name, mode, shows }) => {
    identity(name, mode);
    backend();
    const { container } = renderApp();
    await pastIdentityCheck();
    expect(container.querySelector(".topbar") !== null).toBe(shows === "main");
    expect(screen.queryByText("setup screen") !== null).toBe(shows === "setup");
  });

  it("the mesh events switch between setup and the main application without a reload", async () => {
    identity("Ana", "setup");
    backend();
    const { container } = renderApp();
    await pastIdentityCheck();
    act(() => m.publish("kivo-mesh-activated"));
    expect(screen.getByText("setup screen")).toBeTruthy();
    localStorage.setItem("kivo-mesh-mode", "leader");
    act(() => m.publish("kivo-mesh-activated"));
    expect(container.querySelector(".topbar")).not.toBeNull();
    act(() => m.publish("kivo-mesh-disconnected"));
    expect(screen.getByText("setup screen")).toBeTruthy();
  });
});

describe("readiness", () => {
  const health = (llm: boolean) => json({ status: llm ? "ready" : "waiting", llm_ready: llm, models_dir: "/m", llm_model: "", tts_ready: false, stt_ready: false, translation_ready: false });

  it("a browser polls /health without a credential, 1,500 ms after each answer or failure", async () => {
    let n = 0;
    const seen = backend({ health: () => (++n === 2 ? Promise.reject(new TypeError("down")) : health(false)) });
    renderApp();
    const polls = () => seen.filter((r) => r.url.endsWith("/health"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(polls()).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1499);
    });
    expect(polls()).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(polls()).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(polls()).toHaveLength(3);
    expect(polls().every((r) => r.headers.authorization === undefined && r.url === "http://localhost:3000/health")).toBe(true);
  });

  it("the desktop asks get_health; the assistant button enables itself once llm_ready is reported", async () => {
    let ready = false;
    const { calls } = fakeShell((name) => {
      if (name === "get_health") return healthReport({ status: ready ? "ready" : "waiting", llm_ready: ready, llm_model: "medgemma.gguf" });
      if (name === "get_chat") return [];
      return null;
    });
    m = await load();
    stubs.TriageAssistantPanel = () => <div>assistant</div>;
    backend();
    identity("Ana", "leader");
    const { container } = renderApp();
    await pastIdentityCheck();
    const button = () => screen.getByRole("button", { name: /Fieldkit Health AI/ }) as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    expect(button().title).toBe("Fieldkit Health AI is unavailable because the local model did not pass startup warmup");
    expect(container.querySelector(".assistant-unavailable")?.textContent).toBe("AI not ready");
    expect(container.querySelector(".triage-container")).toBeNull();
    ready = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(button().disabled).toBe(false);
    expect(button().title).toBe("Fieldkit Health AI");
    expect(container.querySelector(".assistant-unavailable")).toBeNull();
    expect(container.querySelector(".triage-container.closed")).not.toBeNull();
    fireEvent.click(button());
    expect(container.querySelector(".triage-container")?.className).toBe("triage-container");
    expect(container.querySelector(".triage-container")?.textContent).toBe("assistant");
    expect(calls.filter((c) => c.name === "get_health").length).toBeGreaterThanOrEqual(2);
  });

  it("with no language-model file the assistant button says, as text, that the model is not installed", async () => {
    fakeShell((name) => {
      if (name === "get_health") return healthReport({ status: "waiting", llm_ready: false, llm_model: null });
      if (name === "get_chat") return [];
      return null;
    });
    m = await load();
    backend();
    identity("Ana", "leader");
    const { container } = renderApp();
    await pastIdentityCheck();
    const button = screen.getByRole("button", { name: /Fieldkit Health AI/ }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Fieldkit Health AI is unavailable because the language model is not installed");
    expect(container.querySelector(".assistant-unavailable")?.textContent).toBe("AI not installed");
  });
});

describe("the main application", () => {
  async function mainApp(extra: Backend = {}) {
    identity("Ana", "client", "medic");
    const seen = backend(extra);
    const view = renderApp();
    await pastIdentityCheck();
    return { ...view, seen };
  }

  it("marks kivo-app-ready once, when the top bar first draws", async () => {
    const mark = vi.spyOn(performance, "mark");
    stubs.ChildrensZone = (({ onClose }: { onClose: () => void }) => (
      <button type="button" onClick={onClose}>
        leave zone
      </button>
    )) as Stub;
    const { container } = await mainApp();
    expect(mark.mock.calls).toEqual([["kivo-app-ready"]]);
    fireEvent.click(screen.getByRole("button", { name: "Davoz Erez" }));
    expect(container.querySelector(".topbar")).toBeNull();
    expect(container.querySelector(".app-footer")).toBeNull();
    await lazyLoaded();
    fireEvent.click(screen.getByText("leave zone"));
    expect(container.querySelector(".topbar")).not.toBeNull();
    expect(container.querySelector('[data-tab="tasks"]')).not.toBeNull();
    expect(mark.mock.calls).toEqual([["kivo-app-ready"]]);
  });

  it("shows the stored name as the title, with the signed-in tooltip", async () => {
    const { container } = await mainApp();
    const title = container.querySelector(".topbar-title") as HTMLElement;
    expect([title.textContent, title.title]).toEqual(["Ana", "Signed in as Ana"]);
  });

  it("opens on the overview; Communication and Settings stay mounted while hidden, the others only while selected", async () => {
    const mounts: string[] = [];
    const probe = (name: string) => () => {
      useEffect(() => {
        mounts.push(name);
      }, []);
      return <span>{name}</span>;
    };
    stubs.CommsPanel = probe("comms");
    stubs.CareIntake = probe("intake");
    stubs.IdentityCard = probe("identity");
    const { container } = await mainApp();
    const tabButtons = [...container.querySelectorAll(".tab-bar .tab-btn")];
    expect(tabButtons.map((b) => [b.textContent, b.classList.contains("active")])).toEqual([
      ["Fieldkit Overview", true],
      ["Communication", false],
      ["Add Person", false],
      ["Fieldkit Care Map", false],
      ["Food & Supplies", false],
    ]);
    const pane = (tab: string) => container.querySelector(`[data-tab="${tab}"]`) as HTMLElement | null;
    expect(pane("comms")?.hidden).toBe(true);
    expect(pane("settings")?.hidden).toBe(true);
    expect(pane("intake")).toBeNull();
    fireEvent.click(tabButtons[2]!);
    expect(pane("intake")).not.toBeNull();
    fireEvent.click(tabButtons[1]!);
    expect(pane("intake")).toBeNull();
    expect(pane("comms")?.hidden).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(pane("settings")?.hidden).toBe(false);
    expect(mounts.filter((n) => n === "comms").length).toBe(1);
    expect(mounts.filter((n) => n === "identity").length).toBe(1);
    expect(mounts.filter((n) => n === "intake").length).toBe(1);
  });

  it("an active call shows the Communication panel on every tab", async () => {
    stubs.useCallSession = () => ({ active: true });
    const { container } = await mainApp();
    expect((container.querySelector('[data-tab="comms"]') as HTMLElement).hidden).toBe(false);
  });

  it("the drawer lists the seven tabs in order; choosing one switches and closes it", async () => {
    const { container } = await mainApp();
    fireEvent.click(screen.getByRole("button", { name: "Menu" }));
    const items = [...container.querySelectorAll(".mobile-drawer-item")];
    expect(items.map((i) => i.textContent)).toEqual([
      "Fieldkit Overview",
      "Communication",
      "Add Person",
      "Fieldkit Care Map",
      "Food & Supplies",
      "🧸 Davoz Erez",
      "⚙ Settings",
    ]);
    expect(items[0]?.classList.contains("active")).toBe(true);
    fireEvent.click(items[4]!);
    expect(container.querySelector(".mobile-drawer")).toBeNull();
    expect(container.querySelector('[data-tab="inventory"]')).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Menu" }));
    fireEvent.click(container.querySelector(".mobile-drawer")!);
    expect(container.querySelector(".mobile-drawer")).not.toBeNull();
    fireEvent.click(container.querySelector(".mobile-drawer-overlay")!);
    expect(container.querySelector(".mobile-drawer")).toBeNull();
  });

  it.each([
    { unread: 0, badge: null },
    { unread: 7, badge: "7" },
    { unread: 99, badge: "99" },
    { unread: 100, badge: "99+" },
  ])("the overview badge for $unread unread tasks reads $badge", async ({ unread, badge }) => {
    const markSeen = vi.fn();
    stubs.useTasks = () => ({ unread, markTasksSeen: markSeen });
    const { container } = await mainApp();
    const first = container.querySelector(".tab-bar .tab-btn") as HTMLElement;
    expect(first.querySelector(".tab-badge")?.textContent ?? null).toBe(badge);
    expect(markSeen).toHaveBeenCalled();
  });

  it("the Communication badge follows the 5-second unread poll", async () => {
    let unread = 3;
    const asked: boolean[] = [];
    stubs.unreadChatCount = async (open: boolean) => {
      asked.push(open);
      return unread;
    };
    const { container } = await mainApp();
    const comms = () => (container.querySelectorAll(".tab-bar .tab-btn")[1] as HTMLElement).querySelector(".tab-badge");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(comms()?.textContent).toBe("3");
    unread = 0;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(comms()).toBeNull();
    fireEvent.click(container.querySelectorAll(".tab-bar .tab-btn")[1]!);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(asked.at(-1)).toBe(true);
  });

  it("a failing unread poll keeps the badge", async () => {
    let fail = false;
    stubs.unreadChatCount = async () => {
      if (fail) throw new Error("down");
      return 4;
    };
    const { container } = await mainApp();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fail = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect((container.querySelectorAll(".tab-bar .tab-btn")[1] as HTMLElement).textContent).toBe("Communication4");
  });

  it("choosing a language shows the translating overlay until its file arrives", async () => {
    const de = deferred<Response>();
    const { container, seen } = await mainApp({
      locale: (code) => (code === "de" ? de.promise : json({ "fieldkit.tab.home": "Fieldkit Overview" })),
    });
    const select = screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement;
    expect(select.options).toHaveLength(42);
    expect(select.options[0]?.textContent).toBe("English");
    expect([...select.options].find((o) => o.value === "de")?.textContent).toBe("Deutsch (German)");
    fireEvent.change(select, { target: { value: "de" } });
    expect(container.querySelector(".translating-overlay")?.textContent).toBe("Translating…");
    // the reference library in Settings reloads in the new language too
    expect(seen.filter((r) => /\/locales\/de\.json\?v=\d+$/.test(r.url))).toHaveLength(1);
    await act(async () => de.resolve(json({ "fieldkit.tab.home": "Fieldkit-Übersicht" })));
    expect(container.querySelector(".translating-overlay")).toBeNull();
    expect(container.querySelector(".tab-bar .tab-btn")?.textContent).toBe("Fieldkit-Übersicht");
    expect(localStorage.getItem("kivo-lang")).toBe("de");
  });

  it("a language without its own logo falls back to the English one", async () => {
    localStorage.setItem("kivo-lang", "zu");
    const { container } = await mainApp();
    const logo = container.querySelector(".topbar .topbar-logo") as HTMLImageElement;
    expect(logo.getAttribute("src")).toBe("/logos/zu.png");
    expect(logo.alt).toBe("Velmora Labs");
    fireEvent.error(logo);
    expect(logo.getAttribute("src")).toBe("/logos/en.png");
    fireEvent.error(logo);
    expect(logo.getAttribute("src")).toBe("/logos/en.png");
  });

  it("the clock shows local hours, minutes and seconds and ticks every second", async () => {
    vi.setSystemTime(new Date(2025, 5, 1, 9, 5, 59));
    const { container } = await mainApp();
    const clock = () => container.querySelector(".topbar-clock")?.textContent;
    // the top bar drew 400 ms after the start
    expect(clock()).toBe("09:05:59");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(clock()).toBe("09:06:00");
    expect(container.querySelector(".topbar-version")?.textContent).toBe("v8a");
  });

  it("puts the settings sections in their order, the desktop ones only on the desktop", async () => {
    const sections = [
      ["IdentityCard", "IdentityCard"],
      ["DevicePermissions", "DevicePermissions"],
      ["AiPerformance", "AiPerformance"],
      ["DistributionTab", "ModelPacks"],
      ["UninstallButton", "UninstallButton"],
      ["TermsNotice", "TermsNotice"],
      ["ReferenceBrowser", "ReferenceLibrary"],
    ] as const;
    for (const [name, shown] of sections) stubs[name] = () => <span className="probe">{shown}</span>;
    const { container } = await mainApp();
    const settings = container.querySelector('[data-tab="settings"]') as HTMLElement;
    expect([...settings.querySelectorAll(".probe")].map((p) => p.textContent)).toEqual([
      "IdentityCard",
      "ReferenceLibrary",
      "DevicePermissions",
      "ModelPacks",
      "TermsNotice",
    ]);
    expect([...settings.querySelectorAll("summary")].map((s) => s.textContent)).toEqual([
      "📚 Reference Library",
      "Device Permissions",
      "📦 Model Packs",
    ]);
  });
});

describe("low power", () => {
  class Battery extends EventTarget {
    constructor(
      public level: number,
      public charging: boolean,
    ) {
      super();
    }
    set(level: number, charging: boolean) {
      this.level = level;
      this.charging = charging;
      this.dispatchEvent(new Event("levelchange"));
    }
  }

  async function withBattery(battery: Battery) {
    Object.defineProperty(navigator, "getBattery", { value: async () => battery, configurable: true });
    identity("Ana", "client");
    backend();
    const view = renderApp();
    await pastIdentityCheck();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    return view;
  }

  const style = () => document.getElementById("kivo-low-power-style");
  const indicator = (container: HTMLElement) => container.querySelector(".power-indicator");

  it("at 15 % and discharging switches itself on, removing animations; charging does not switch it off", async () => {
    const battery = new Battery(0.15, false);
    const { container } = await withBattery(battery);
    expect(style()?.textContent).toBe(
      "*, *::before, *::after { animation-duration: 0s !important; animation-delay: 0s !important; transition-duration: 0s !important; transition-delay: 0s !important; }",
    );
    expect(indicator(container)?.textContent).toBe("Low power");
    act(() => battery.set(0.16, true));
    expect(style()).not.toBeNull();
    fireEvent.click(indicator(container)!);
    expect(style()).toBeNull();
    expect(indicator(container)?.textContent).toBe("16%");
  });

  it.each([
    { level: 0.4, charging: false, shows: "40%" },
    { level: 0.29, charging: true, shows: "29%" },
    { level: 0.5, charging: false, shows: null },
    { level: 0.9, charging: true, shows: null },
  ])("at $level (charging $charging) the indicator shows $shows", async ({ level, charging, shows }) => {
    const { container } = await withBattery(new Battery(level, charging));
    expect(indicator(container)?.textContent ?? null).toBe(shows);
    expect(style()).toBeNull();
  });

  it("the level button switches low power on", async () => {
    const { container } = await withBattery(new Battery(0.4, false));
    fireEvent.click(indicator(container)!);
    expect(style()).not.toBeNull();
  });

  it("without a battery interface there is no indicator", async () => {
    identity("Ana", "client");
    backend();
    const { container } = renderApp();
    await pastIdentityCheck();
    expect(indicator(container)).toBeNull();
  });
});
