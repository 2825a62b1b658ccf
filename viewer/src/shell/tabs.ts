// The seven tabs of the main application, in the order of the drawer.
import type { Translate } from "../i18n";

export type TabId = "tasks" | "comms" | "intake" | "ward" | "inventory" | "childrens" | "settings";

export interface TabRow {
  id: TabId;
  /** the label in the tab bar; the two icon tabs have none there */
  label: (t: Translate) => string;
  /** the label of the drawer entry */
  drawerLabel: (t: Translate) => string;
  /** spoken help of the tab's content; the Communication panel places its own */
  helpKey: string | null;
  /** shown in the tab bar as text */
  text: boolean;
}

const textTab = (id: TabId, key: string, fallback: string, helpKey: string | null): TabRow => ({
  id,
  label: (t) => t(key, fallback),
  drawerLabel: (t) => t(key, fallback),
  helpKey,
  text: true,
});

export const TABS: readonly TabRow[] = [
  textTab("tasks", "fieldkit.tab.home", "Fieldkit Overview", "help.tasks"),
  textTab("comms", "fieldkit.tab.comms", "Communication", null),
  textTab("intake", "fieldkit.tab.intake", "Add Person", "help.intake"),
  textTab("ward", "fieldkit.tab.map", "Fieldkit Care Map", "help.ward"),
  textTab("inventory", "fieldkit.tab.stock", "Food & Supplies", "help.inventory"),
  {
    id: "childrens",
    label: () => "Davoz Erez",
    drawerLabel: () => "🧸 Davoz Erez",
    helpKey: "help.childrens",
    text: false,
  },
  {
    id: "settings",
    label: (t) => t("app.tab.settings", "Settings"),
    drawerLabel: (t) => "⚙ " + t("app.tab.settings", "Settings"),
    helpKey: "help.settings",
    text: false,
  },
];

/** A badge's text: the count, "99+" above 99; nothing at 0. */
export function badgeText(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? "99+" : String(Math.floor(count));
}
