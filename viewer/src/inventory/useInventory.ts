// The stock tab's state and its calls: what is stored, the choices of the screen, and the
// changes it sends; the screen only draws them.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  addInventoryItem,
  addInventoryLocation,
  api,
  apiMutate,
  consumeInventory,
  deleteInventoryItem,
  backendErrorText,
  deleteInventoryLocation,
  getInventory,
  getInventoryActivity,
  getInventoryLocations,
  mergeStockRows,
  restockInventory,
  updateInventoryLocation,
} from "../bridge";
import type { InventoryActivity, InventoryItem, InventoryLocation, Task } from "../bridge";
import { toEnglish, useLanguage } from "../i18n";
import { filterActivity, isShortage, presetTexts, purposeOf, sameStockName, splitList, stockPresets, type Purpose } from "./stock";

export const INVENTORY_REFRESH_MS = 2000;
export const FIRST_LOCATION = "loc-1";
export const ALREADY_TRACKED = " is already tracked here. Use Add on its existing card to increase stock.";

export type ChangeKind = "take" | "add";

// What the add dialog's fields hold, as typed; the screen decides what is stored.
export interface ItemDraft {
  preset: string;
  name: string;
  category: string;
  alternatives: string[];
  dietaryTags: string[];
  alertLevel: number;
  quantity: number;
  unit: string;
  bestBefore: string;
}

export function useInventory() {
  const { tEn, lang } = useLanguage();
  const [items, setItems] = useState<InventoryItem[]>([]);
  const [locations, setLocations] = useState<InventoryLocation[]>([]);
  const [selected, setSelected] = useState(FIRST_LOCATION);
  const [purpose, setPurpose] = useState<Purpose>("medical");
  const [expanded, setExpanded] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<{ location: InventoryLocation; isNew: boolean } | null>(null);
  const [change, setChange] = useState<{ item: InventoryItem; kind: ChangeKind } | null>(null);
  const [loading, setLoading] = useState(true);
  const [armedDelete, setArmedDelete] = useState<string | null>(null);
  const [activity, setActivity] = useState<InventoryActivity[]>([]);
  const [filter, setFilter] = useState<string>("all");
  const [sanitation, setSanitation] = useState<Task[]>([]);
  const [logOpen, setLogOpen] = useState<boolean | null>(null);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const mounted = useRef(true);

  const refreshInventory = useCallback(async () => {
    try {
      const [list, locs, log, tasks] = await Promise.all([
        getInventory(),
        getInventoryLocations(),
        getInventoryActivity(50).catch(() => [] as InventoryActivity[]),
        api("list_tasks", "/tasks").catch(() => [] as Task[]),
      ]);
      if (!mounted.current) return;
      setUnavailable(null);
      const locationList = Array.isArray(locs) ? locs : [];
      setItems(Array.isArray(list) ? list : []);
      setLocations(locationList);
      setActivity(Array.isArray(log) ? log : []);
      setSanitation((Array.isArray(tasks) ? tasks : []).filter((task) => task.category === "sanitation" && task.status !== "done"));
      if (locationList.length > 0) {
        setSelected((current) => (locationList.some((loc) => loc.id === current) ? current : locationList[0]!.id));
      }
    } catch (error) {
      console.warn("[Inventory] refresh failed:", error);
      // A store the conductor cannot read shows no stock at all: counts it no longer holds
      // would be taken for what is on the shelf. A refresh lost on the network keeps the lists.
      const text = backendErrorText(error);
      if (mounted.current && text.includes("store is unavailable")) {
        setItems([]);
        setUnavailable(text);
      }
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refreshInventory();
    const timer = setInterval(() => void refreshInventory(), INVENTORY_REFRESH_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [refreshInventory]);

  const here = (item: InventoryItem) => (item.locationId ?? "") === selected && purposeOf(item) === purpose;
  const cards = items.filter(here);
  const shortages = mergeStockRows(items).filter((item) => here(item) && isShortage(item));
  const selectedLocation = locations.find((loc) => loc.id === selected);
  const shownActivity = filterActivity(activity, filter);
  const open = logOpen ?? shownActivity.length > 0;

  const applyChange = async (item: InventoryItem, kind: ChangeKind, amount: number) => {
    setItems((list) =>
      list.map((entry) =>
        entry.id === item.id
          ? { ...entry, quantity: kind === "add" ? entry.quantity + amount : Math.max(0, entry.quantity - amount) }
          : entry,
      ),
    );
    try {
      await (kind === "add" ? restockInventory(item.id, amount) : consumeInventory(item.id, amount));
    } catch (error) {
      console.warn("[Inventory] stock change failed:", error);
      await refreshInventory();
    }
  };

  const english = async (text: string) => (lang === "en" ? text : (await toEnglish(text, lang)).english);

  const createItem = async (draft: ItemDraft): Promise<boolean> => {
    const preset = stockPresets.find((p) => p.id === draft.preset);
    let name = draft.name.trim();
    let category = draft.category;
    let alternatives = draft.alternatives;
    let dietaryTags = draft.dietaryTags;
    if (preset && preset.id !== "custom") {
      const stored = presetTexts(preset, tEn);
      name = stored.name;
      category = stored.category;
      alternatives = splitList(stored.alternatives);
    } else if (lang !== "en") {
      [name, category] = await Promise.all([english(name), english(category)]);
      alternatives = await Promise.all(alternatives.map(english));
      dietaryTags = await Promise.all(dietaryTags.map(english));
    }
    if (alternatives.length === 0) alternatives = [tEn("inv.improvised_alt", "Improvised Alternative")];
    const existing = items.find((item) => here(item) && sameStockName(item.name, name));
    if (existing) {
      if (draft.quantity > 0) void applyChange(existing, "add", draft.quantity);
      setExpanded(existing.id);
      setAdding(false);
      window.alert(existing.name + ALREADY_TRACKED);
      return true;
    }
    const item: InventoryItem = {
      id: "inv-" + Date.now(),
      name,
      quantity: draft.quantity,
      minThreshold: draft.alertLevel,
      category,
      alternatives,
      locationId: selected,
      purpose,
      unit: draft.unit.trim() || "units",
      dietaryTags,
      bestBefore: draft.bestBefore,
    };
    try {
      const stored = await addInventoryItem(item);
      setItems((list) => [...list, stored && typeof stored === "object" && "id" in stored ? stored : item]);
      setAdding(false);
      return true;
    } catch (error) {
      console.warn("[Inventory] item not created:", error);
      return false;
    }
  };

  const saveLocation = async (location: InventoryLocation, name: string): Promise<boolean> => {
    try {
      const stored = { ...location, name: await english(name) };
      if (locations.some((loc) => loc.id === location.id)) await updateInventoryLocation(location.id, stored);
      else await addInventoryLocation(stored);
      await refreshInventory();
      setSelected(location.id);
      setEditing(null);
      return true;
    } catch (error) {
      console.warn("[Inventory] location not saved:", error);
      return false;
    }
  };

  const removeLocation = async (location: InventoryLocation): Promise<boolean> => {
    try {
      await deleteInventoryLocation(location.id);
      setSelected(FIRST_LOCATION);
      await refreshInventory();
      setEditing(null);
      return true;
    } catch (error) {
      console.warn("[Inventory] location not deleted:", error);
      return false;
    }
  };

  const removeItem = async (item: InventoryItem) => {
    try {
      await deleteInventoryItem(item.id);
      setItems((list) => list.filter((entry) => entry.id !== item.id));
      setExpanded(null);
      setArmedDelete(null);
    } catch (error) {
      console.warn("[Inventory] item not deleted:", error);
    }
  };

  const clearActivity = async () => {
    try {
      await apiMutate("clear_inventory_activity", "/inventory/activity", {});
    } catch {
      // the log stays as it is; the next refresh shows what the backend kept
    }
    await refreshInventory();
  };

  return {
    items,
    locations,
    selected,
    setSelected,
    purpose,
    setPurpose,
    expanded,
    setExpanded,
    adding,
    setAdding,
    editing,
    setEditing,
    change,
    setChange,
    loading,
    unavailable,
    armedDelete,
    setArmedDelete,
    activity,
    filter,
    setFilter,
    sanitation,
    setLogOpen,
    cards,
    shortages,
    selectedLocation,
    shownActivity,
    open,
    applyChange,
    createItem,
    saveLocation,
    removeLocation,
    removeItem,
    clearActivity,
  };
}
