// The stock tab: items of one location and purpose as cards, taking and adding stock, new
// items from presets, locations, the shortages with their fallbacks, the sanitation roster and
// the shared activity log. Every device converges through the 2 s refresh.
import { useState } from "react";
import type { InventoryItem, InventoryLocation } from "../bridge";
import { useDialog } from "../shell/useDialog";
import { FIRST_LOCATION, useInventory, type ChangeKind, type ItemDraft } from "./useInventory";
import { useLanguage } from "../i18n";
import type { Translate } from "../i18n";
import {
  STATE_COLORS,
  fillFraction,
  isConsumption,
  presetTexts,
  presetsFor,
  splitList,
  stockDisplayAlternatives,
  stockDisplayCategory,
  stockDisplayName,
  stockPresets,
  stockState,
  stockTargetName,
  timeAgo,
  type Purpose,
} from "./stock";

export { ALREADY_TRACKED, FIRST_LOCATION, INVENTORY_REFRESH_MS } from "./useInventory";

const digits = (text: string) => text.replace(/\D/g, "");
const wholeNumber = (text: string) => (text === "" ? 0 : Number.parseInt(text, 10));

// ---- take and add

function StockChangeDialog({
  item,
  kind,
  onConfirm,
  onClose,
}: {
  item: InventoryItem;
  kind: ChangeKind;
  onConfirm: (amount: number) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [text, setText] = useState("1");
  const [saving, setSaving] = useState(false);
  const amount = wholeNumber(text);
  const verb = kind === "take" ? t("inv.take", "Take") : t("inv.add", "Add");
  const colour = kind === "take" ? "#e74c3c" : "#3fb950";
  const blocked = saving || amount < 1 || (kind === "take" && amount > item.quantity);
  const confirm = async () => {
    if (blocked) return;
    setSaving(true);
    await onConfirm(amount);
    onClose();
  };
  return (
    <div ref={dialog} className="kivo-dialog-layer" role="dialog" aria-modal="true" aria-label={verb + " " + stockDisplayName(item, t)}>
      <div className="kivo-dialog inventory-dialog">
        <h3 style={{ color: colour }}>{verb + " " + stockDisplayName(item, t)}</h3>
        <p>
          {t("inv.current_qty", "Current quantity:")} <strong>{item.quantity}</strong>
        </p>
        <label>
          {t("inv.qty_to", "Quantity to") + " " + verb}
          <input inputMode="numeric" value={text} onChange={(event) => setText(digits(event.target.value))} autoFocus />
        </label>
        <div className="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t("inv.cancel", "Cancel")}
          </button>
          <button type="button" style={{ background: colour }} disabled={blocked} onClick={() => void confirm()}>
            {saving ? "Saving..." : t("inv.confirm", "Confirm") + " " + (kind === "take" ? "-" : "+") + amount}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- new item

function AddStockDialog({
  purpose,
  onCreate,
  onClose,
}: {
  purpose: Purpose;
  onCreate: (draft: ItemDraft) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [preset, setPreset] = useState("custom");
  const [name, setName] = useState("");
  const [category, setCategory] = useState(() => t("inv.cat_general", "General"));
  const [alertText, setAlertText] = useState("5");
  const [quantityText, setQuantityText] = useState("0");
  const [alts, setAlts] = useState("");
  const [unit, setUnit] = useState("units");
  const [bestBefore, setBestBefore] = useState("");
  const [tags, setTags] = useState("");
  const [saving, setSaving] = useState(false);

  const choose = (id: string) => {
    setPreset(id);
    const chosen = stockPresets.find((p) => p.id === id);
    if (!chosen || id === "custom") {
      setName("");
      setAlts("");
      setCategory(t("inv.cat_general", "General"));
      setAlertText("5");
      setQuantityText("0");
      setUnit("units");
      return;
    }
    const texts = presetTexts(chosen, t);
    setName(texts.name);
    setCategory(texts.category);
    setAlts(texts.alternatives);
    setAlertText(String(chosen.alertLevel));
    setUnit(chosen.unit);
    setQuantityText("0");
  };

  const create = async () => {
    if (!name.trim() || saving) return;
    setSaving(true);
    const created = await onCreate({
      preset,
      name,
      category,
      alternatives: splitList(alts),
      dietaryTags: splitList(tags),
      alertLevel: wholeNumber(alertText),
      quantity: wholeNumber(quantityText),
      unit,
      bestBefore,
    });
    if (!created) setSaving(false);
  };

  const title = purpose === "food" ? t("inv.add_food", "Add Food Stock") : "Add Water, WASH or First Aid Stock";
  return (
    <div ref={dialog} className="kivo-dialog-layer" role="dialog" aria-modal="true" aria-label={title}>
      <div className="kivo-dialog inventory-dialog">
        <h3>{title}</h3>
        <select aria-label="Preset" value={preset} onChange={(event) => choose(event.target.value)}>
          {presetsFor(purpose).map((p) => (
            <option key={p.id} value={p.id}>
              {presetTexts(p, t).name}
            </option>
          ))}
        </select>
        <input aria-label="Name" placeholder={t("inv.ph_name", "e.g. QuikClot")} value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="Category" placeholder={t("inv.ph_category", "Medication, Bandage...")} value={category} onChange={(e) => setCategory(e.target.value)} />
        <label>
          {t("inv.alert_at", "Alert At")}
          <input inputMode="numeric" value={alertText} onChange={(e) => setAlertText(digits(e.target.value))} />
        </label>
        <label>
          {t("inv.initial_qty", "Initial Qty")}
          <input inputMode="numeric" value={quantityText} onChange={(e) => setQuantityText(digits(e.target.value))} />
        </label>
        <label>
          {t("inv.fallback_alts", "Fallback Alternatives (comma separated)")}
          <input placeholder={t("inv.ph_alts", "e.g. Clean Cloth, Direct Pressure")} value={alts} onChange={(e) => setAlts(e.target.value)} />
        </label>
        <label>
          {t("inv.unit", "Unit")}
          <input placeholder="servings, cans, bags" value={unit} onChange={(e) => setUnit(e.target.value)} />
        </label>
        <label>
          {t("inv.best_before", "Best before / expiry")}
          <input type="date" value={bestBefore} onChange={(e) => setBestBefore(e.target.value)} />
        </label>
        {purpose === "food" && (
          <label>
            {t("inv.dietary_tags", "Dietary tags")}
            <input placeholder={t("inv.dietary_tags_hint", "Halal, vegetarian, contains nuts")} value={tags} onChange={(e) => setTags(e.target.value)} />
          </label>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={onClose}>
            {t("inv.cancel", "Cancel")}
          </button>
          <button type="button" className="primary" onClick={() => void create()}>
            {t("inv.create_item", "Create Item")}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- locations

function LocationDialog({
  location,
  isNew,
  onSave,
  onDelete,
  onClose,
}: {
  location: InventoryLocation;
  isNew: boolean;
  onSave: (name: string) => Promise<boolean>;
  onDelete: () => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [name, setName] = useState(location.name);
  const [busy, setBusy] = useState<"" | "save" | "delete">("");
  const [armed, setArmed] = useState(false);
  const save = async () => {
    if (!name.trim() || busy) return;
    setBusy("save");
    if (!(await onSave(name.trim()))) setBusy("");
  };
  const remove = async () => {
    if (busy) return;
    if (!armed) return setArmed(true);
    setBusy("delete");
    if (!(await onDelete())) setBusy("");
  };
  return (
    <div ref={dialog} className="kivo-dialog-layer" role="dialog" aria-modal="true" aria-label={t("inv.location_config", "Location Configuration")}>
      <div className="kivo-dialog inventory-dialog">
        <h3>{t("inv.location_config", "Location Configuration")}</h3>
        <label>
          {t("inv.location_name", "Location Name")}
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="dialog-buttons">
          {!isNew && location.id !== FIRST_LOCATION && (
            <button
              type="button"
              className={armed ? "danger" : ""}
              style={armed ? { background: "#e74c3c", color: "#fff" } : undefined}
              onMouseLeave={() => setArmed(false)}
              onClick={() => void remove()}
            >
              {busy === "delete" ? "Deleting..." : armed ? t("inv.confirm_delete", "Are you sure?") : t("inv.delete_location", "Delete Location")}
            </button>
          )}
          <button type="button" onClick={onClose}>
            {t("inv.cancel", "Cancel")}
          </button>
          <button type="button" className="primary" onClick={() => void save()}>
            {busy === "save" ? "Saving..." : t("inv.save", "Save")}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- cards

function StockCard({
  item,
  expanded,
  armed,
  onToggle,
  onChange,
  onArm,
  onDisarm,
  onDelete,
  t,
}: {
  item: InventoryItem;
  expanded: boolean;
  armed: boolean;
  onToggle: () => void;
  onChange: (kind: ChangeKind) => void;
  onArm: () => void;
  onDisarm: () => void;
  onDelete: () => void;
  t: Translate;
}) {
  const state = stockState(item.quantity, item.minThreshold);
  const colour = STATE_COLORS[state];
  return (
    <div className="stock-card" data-state={state} data-id={item.id} style={{ borderColor: colour }}>
      <div className="stock-card-head" role="button" tabIndex={0} onClick={onToggle} onKeyDown={(e) => e.key === "Enter" && onToggle()}>
        <span className="stock-qty" style={{ color: colour }}>
          {item.quantity}
        </span>
        <span className="stock-name">{stockDisplayName(item, t)}</span>
        <span className="stock-meta">{stockDisplayCategory(item, t) + " · " + (item.unit || "units")}</span>
      </div>
      <div className="stock-bar" aria-hidden="true">
        <div className="stock-bar-fill" style={{ width: fillFraction(item.quantity, item.minThreshold) * 100 + "%", background: colour }} />
      </div>
      <div className="stock-actions">
        <button type="button" disabled={item.quantity <= 0} onClick={() => onChange("take")}>
          {t("inv.take", "Take")}
        </button>
        <button type="button" onClick={() => onChange("add")}>
          {t("inv.add", "Add")}
        </button>
      </div>
      {expanded && (
        <div className="stock-details">
          <div>{"ID: " + item.id}</div>
          <div>
            {t("inv.alert_threshold", "Low Supply Alert Threshold:")} {item.minThreshold}
          </div>
          <div>{t("inv.fallback", "Fallback Solutions:")}</div>
          <ul>
            {stockDisplayAlternatives(item, t).map((alternative, index) => (
              <li key={index}>{alternative}</li>
            ))}
          </ul>
          {(item.dietaryTags ?? []).length > 0 && (
            <div className="chips">
              {(item.dietaryTags ?? []).map((tag) => (
                <span key={tag} className="chip">
                  {tag}
                </span>
              ))}
            </div>
          )}
          {item.bestBefore && <div>{t("inv.best_before", "Best before / expiry") + ": " + item.bestBefore}</div>}
          <button
            type="button"
            className="danger"
            style={armed ? { background: "#e74c3c", color: "#fff" } : undefined}
            onMouseLeave={onDisarm}
            onClick={() => (armed ? onDelete() : onArm())}
          >
            {armed ? t("inv.confirm_delete", "Are you sure?") : t("inv.delete_item", "Delete Item")}
          </button>
        </div>
      )}
    </div>
  );
}

// ---- the screen

export function InventoryScreen() {
  const { t } = useLanguage();
  const {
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
  } = useInventory();

  if (loading && items.length === 0) return <div className="inventory-screen">{t("inv.loading", "Loading Inventory...")}</div>;

  return (
    <div className="inventory-screen">
      {unavailable !== null && (
        <div className="inventory-unavailable" role="alert">
          {t("inv.unavailable", "Stock is unavailable:")} {unavailable}
        </div>
      )}
      <div className="inventory-head">
        <select aria-label="Location" value={selected} onChange={(e) => setSelected(e.target.value)}>
          {locations.map((loc) => (
            <option key={loc.id} value={loc.id}>
              {loc.name}
            </option>
          ))}
        </select>
        <div className="inventory-subtitle">{t("fieldkit.inventory.subtitle", "Fieldkit Food, Water & WASH")}</div>
        <div className="inventory-buttons">
          <button type="button" onClick={() => setEditing({ location: { id: "loc-" + Date.now(), name: t("inv.new_location", "New Location") }, isNew: true })}>
            {t("inv.add_location", "+ Location")}
          </button>
          <button type="button" onClick={() => setAdding(true)}>
            {t("inv.add_item", "+ Item")}
          </button>
          <button type="button" disabled={!selectedLocation} onClick={() => selectedLocation && setEditing({ location: selectedLocation, isNew: false })}>
            {"⚙️ " + t("inv.configure", "Configure")}
          </button>
        </div>
      </div>
      <div className="inventory-purpose" role="tablist">
        <button type="button" role="tab" aria-selected={purpose === "medical"} onClick={() => setPurpose("medical")}>
          Water, WASH &amp; First Aid
        </button>
        <button type="button" role="tab" aria-selected={purpose === "food"} onClick={() => setPurpose("food")}>
          {t("inv.food_stock", "Food Stock")}
        </button>
      </div>

      {sanitation.length > 0 && (
        <section className="sanitation-roster">
          <h3>{"🧼 " + t("inv.sanitation_roster", "Sanitation & Prep Roster")}</h3>
          {sanitation.map((task) => (
            <div key={task.id} className="roster-card">
              <strong>{task.title}</strong>
              <div>{task.description}</div>
              <div>{"Status: " + String(task.status).toUpperCase()}</div>
            </div>
          ))}
        </section>
      )}

      {shortages.length > 0 && (
        <section className="critical-shortages" aria-label={t("inv.critical_shortages", "Critical Supply Shortages")}>
          <h3>{"⚠️ " + t("inv.critical_shortages", "Critical Supply Shortages")}</h3>
          {shortages.map((item) => (
            <div key={item.id} className="shortage">
              <strong>{stockDisplayName(item, t) + " " + t("inv.is_at_or_below_alert", "is at or below alert level")}</strong>
              <div>
                {t("inv.alternatives", "Survival Alternatives:")} {stockDisplayAlternatives(item, t).join(", ")}
              </div>
            </div>
          ))}
        </section>
      )}

      <div className="stock-cards">
        {cards.map((item) => (
          <StockCard
            key={item.id}
            item={item}
            t={t}
            expanded={expanded === item.id}
            armed={armedDelete === item.id}
            onToggle={() => setExpanded((current) => (current === item.id ? null : item.id))}
            onChange={(kind) => setChange({ item, kind })}
            onArm={() => setArmedDelete(item.id)}
            onDisarm={() => setArmedDelete(null)}
            onDelete={() => void removeItem(item)}
          />
        ))}
      </div>

      <section className="activity-log">
        <div className="activity-head">
          <button type="button" className="activity-toggle" aria-expanded={open} onClick={() => setLogOpen(!open)}>
            {"📋 " + t("inv.activity_log", "Activity Log") + " (" + shownActivity.length + ")"}
          </button>
          <select aria-label="Activity filter" value={filter} onChange={(e) => setFilter(e.target.value)}>
            <option value="all">{t("inv.all_locations", "All Locations")}</option>
            {locations.map((loc) => (
              <option key={loc.id} value={loc.name}>
                {loc.name}
              </option>
            ))}
          </select>
          {activity.length > 0 && (
            <button type="button" onClick={() => void clearActivity()}>
              {t("inv.clear", "Clear")}
            </button>
          )}
        </div>
        {open &&
          (shownActivity.length === 0 ? (
            <div className="activity-empty">
              {filter === "all"
                ? t("inv.no_activity", "No activity recorded yet — consume or restock items to see history")
                : t("inv.no_activity_loc", "No activity for this location")}
            </div>
          ) : (
            <ul className="activity-entries">
              {shownActivity.map((entry, index) => {
                const consumed = isConsumption(entry);
                const action = entry.action_type
                  ? t("inv.action_" + entry.action_type, entry.action_type) + " " + (entry.qty ?? "") + "x"
                  : entry.action;
                return (
                  <li key={index} className="activity-entry">
                    <span style={{ color: consumed ? "#e74c3c" : "#3fb950" }}>{consumed ? "▼" : "▲"}</span>{" "}
                    <strong>{entry.who}</strong> <span>{action}</span> <span>{stockTargetName(entry.target ?? "", t)}</span>{" "}
                    <time>{entry.timestamp ? timeAgo(entry.timestamp, t) : ""}</time>
                  </li>
                );
              })}
            </ul>
          ))}
      </section>

      {change && (
        <StockChangeDialog
          // the limit of a take follows what the refreshes show meanwhile
          item={items.find((entry) => entry.id === change.item.id) ?? change.item}
          kind={change.kind}
          onConfirm={(amount) => applyChange(change.item, change.kind, amount)}
          onClose={() => setChange(null)}
        />
      )}
      {adding && <AddStockDialog purpose={purpose} onCreate={createItem} onClose={() => setAdding(false)} />}
      {editing && (
        <LocationDialog
          location={editing.location}
          isNew={editing.isNew}
          onSave={(name) => saveLocation(editing.location, name)}
          onDelete={() => removeLocation(editing.location)}
          onClose={() => setEditing(null)}
        />
      )}
    </div>
  );
}
