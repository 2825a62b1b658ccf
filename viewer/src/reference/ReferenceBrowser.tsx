// The reference library in the interface language: sections, a filter, the list and a detail
// pane laid out per kind of item. Its state lives in the application root, so it outlasts
// tab changes.
import { memo, useCallback, useEffect, useMemo, type CSSProperties, type ReactNode } from "react";
import { useLanguage } from "../i18n";
import type { ReferenceBrowserState } from "./referenceState";
import { SECTIONS, categoryColor, filterItems, interpretationCell, loadSection, type ReferenceItem } from "./sections";

type SetState = (update: (state: ReferenceBrowserState) => ReferenceBrowserState) => void;

const AMBER = "#f0a500";

function str(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function obj(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function CategoryTag({ category }: { category: unknown }) {
  const name = str(category);
  if (!name) return null;
  const color = categoryColor(name);
  const style: CSSProperties = { color, border: "1px solid " + color + "44", background: color + "18" };
  return (
    <span className="ref-category" style={style}>
      {name}
    </span>
  );
}

function Block({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="ref-block">
      <h4 className="ref-block-title">{title}</h4>
      {children}
    </section>
  );
}

function Tags({ values, className = "ref-tag" }: { values: unknown[]; className?: string }) {
  return (
    <div className="ref-tags">
      {values.map((value, index) => (
        <span key={index} className={className}>
          {str(value)}
        </span>
      ))}
    </div>
  );
}

function Modifiers({ item }: { item: ReferenceItem }) {
  const { t } = useLanguage();
  const entries = Object.entries(obj(item.modifiers)).filter(([, value]) => str(obj(value).note) || str(obj(value).dose));
  if (entries.length === 0) return null;
  return (
    <Block title={t("detail.modifiers", "Dose Modifiers")}>
      {entries.map(([key, value]) => {
        const entry = obj(value);
        return (
          <div key={key} className="ref-modifier">
            <div className="ref-modifier-label">{key}</div>
            {str(entry.dose) && <div className="ref-dose">{str(entry.dose)}</div>}
            {str(entry.note) && <div>{str(entry.note)}</div>}
          </div>
        );
      })}
    </Block>
  );
}

function Header({ item, children }: { item: ReferenceItem; children?: ReactNode }) {
  return (
    <header className="ref-header">
      <h3>{str(item.name)}</h3>
      <CategoryTag category={item.category} />
      {children}
    </header>
  );
}

function AssessmentView({ item }: { item: ReferenceItem }) {
  const { t } = useLanguage();
  const scoring = list(item.scoring).map(obj);
  const interpretation = list(item.interpretation).map(obj);
  const categories = list(item.categories).map(obj);
  return (
    <>
      <Header item={item} />
      {str(item.description) && <Block title={t("detail.description", "Description")}>{str(item.description)}</Block>}
      {str(item.instructions) && <Block title={t("detail.instructions", "Instructions")}>{str(item.instructions)}</Block>}
      {scoring.length > 0 && (
        <Block title={t("detail.scoring", "Scoring")}>
          {scoring.map((element, index) => (
            <div key={index} className="ref-scoring">
              {str(element.domain) && <h5>{str(element.domain)}</h5>}
              {Array.isArray(element.options) && (
                <table className="ref-table">
                  <thead>
                    <tr>
                      <th>Score</th>
                      <th>Level</th>
                    </tr>
                  </thead>
                  <tbody>
                    {list(element.options).map(obj).map((option, row) => (
                      <tr key={row}>
                        <td>
                          <span className="ref-number">{option.score !== undefined ? str(option.score) : str(option.code)}</span>
                        </td>
                        <td>{str(option.label) + (str(option.description) ? " — " + str(option.description) : "")}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
              {element.class !== undefined && (
                <table className="ref-table">
                  <tbody>
                    <tr>
                      <td>{"Class " + str(element.class)}</td>
                      <td>{str(element.blood_loss_ml) + " mL (" + str(element.blood_loss_pct) + ")"}</td>
                      <td>{"HR: " + str(element.hr)}</td>
                      <td>{str(element.treatment)}</td>
                    </tr>
                  </tbody>
                </table>
              )}
            </div>
          ))}
        </Block>
      )}
      {interpretation.length > 0 && (
        <Block title={t("detail.interpretation", "Interpretation")}>
          <table className="ref-table ref-interpretation">
            <thead>
              <tr>
                <th>Score</th>
                <th>Interpretation</th>
              </tr>
            </thead>
            <tbody>
              {interpretation.map((entry, row) => (
                <tr key={row}>
                  <td>{interpretationCell(entry)}</td>
                  <td>{str(entry.label) || str(entry.triage)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Block>
      )}
      {categories.length > 0 && (
        <Block title="Categories">
          <table className="ref-table">
            <thead>
              <tr>
                <th>Color</th>
                <th>Label</th>
                <th>Description</th>
              </tr>
            </thead>
            <tbody>
              {categories.map((entry, row) => (
                <tr key={row}>
                  <td>
                    <span className="ref-color">{str(entry.color).charAt(0).toUpperCase() + str(entry.color).slice(1)}</span>
                  </td>
                  <td>
                    <b>{str(entry.label)}</b>
                  </td>
                  <td className="ref-dim">{str(entry.description)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Block>
      )}
      <Modifiers item={item} />
    </>
  );
}

function ProcedureView({ item }: { item: ReferenceItem }) {
  const { t } = useLanguage();
  const equipment = list(item.equipment);
  const warnings = list(item.warnings);
  const steps = list(item.steps);
  return (
    <>
      <Header item={item}>
        {str(item.skill_level) && <span className="ref-tag small">{str(item.skill_level)}</span>}
        {str(item.time_estimate) && <span className="ref-dim">{str(item.time_estimate)}</span>}
      </Header>
      {str(item.description) && <Block title={t("detail.description", "Description")}>{str(item.description)}</Block>}
      {equipment.length > 0 && (
        <Block title={t("detail.equipment", "Equipment")}>
          <Tags values={equipment} />
        </Block>
      )}
      {warnings.length > 0 && (
        <Block title={t("detail.warnings", "Warnings")}>
          <div className="ref-warnings">
            {warnings.map((warning, index) => (
              <span key={index} className="ref-warning">
                {str(warning)}
              </span>
            ))}
          </div>
        </Block>
      )}
      {steps.length > 0 && (
        <Block title={t("detail.steps", "Steps")}>
          <ol>
            {steps.map((step, index) => (
              <li key={index}>{str(step)}</li>
            ))}
          </ol>
        </Block>
      )}
      <Modifiers item={item} />
    </>
  );
}

function DrugView({ item }: { item: ReferenceItem }) {
  const { t } = useLanguage();
  const brands = list(item.brand_names);
  const routes = list(item.route);
  const contraindications = list(item.contraindications);
  const warnings = list(item.warnings);
  return (
    <>
      <Header item={item}>{str(item.rxnorm) && <span className="ref-dim">{"RxNorm: " + str(item.rxnorm)}</span>}</Header>
      {brands.length > 0 && (
        <Block title={t("detail.brand_names", "Brand Names")}>
          <Tags values={brands} />
        </Block>
      )}
      {str(item.description) && <Block title={t("detail.indications", "Indications")}>{str(item.description)}</Block>}
      {str(item.dose) && (
        <Block title={t("detail.dose", "Dose")}>
          <div className="ref-dose">{str(item.dose)}</div>
        </Block>
      )}
      {routes.length > 0 && (
        <Block title={t("detail.route", "Route")}>
          <Tags values={routes} />
        </Block>
      )}
      {str(item.window) && (
        <Block title="Time Window">
          <span className="ref-warning">{str(item.window)}</span>
        </Block>
      )}
      {contraindications.some((entry) => str(entry) !== "") && (
        <Block title={t("detail.contraindications", "Contraindications")}>
          <div className="ref-dim">{str(contraindications[0])}</div>
        </Block>
      )}
      {warnings.length > 0 && (
        <Block title={t("detail.warnings", "Warnings")}>
          <div style={{ color: AMBER }}>{str(warnings[0])}</div>
        </Block>
      )}
      <Modifiers item={item} />
    </>
  );
}

function ProtocolView({ item }: { item: ReferenceItem }) {
  const { t } = useLanguage();
  return (
    <>
      <header className="ref-header">
        <h3>{str(item.name)}</h3>
      </header>
      {str(item.description) && <Block title={t("detail.description", "Description")}>{str(item.description)}</Block>}
    </>
  );
}

export function DetailPane({ item, section }: { item: ReferenceItem | null; section: string }) {
  const { t } = useLanguage();
  if (!item) return <div className="ref-detail ref-empty">{t("detail.select_entry", "Select an entry to see its details")}</div>;
  const View =
    section === "assessments" ? AssessmentView : section === "pharmacology" ? DrugView : section === "protocols" ? ProtocolView : ProcedureView;
  return (
    <div className="ref-detail">
      <View item={item} />
      {str(item.source) && <div className="ref-source">{t("detail.source", "Source") + ": " + str(item.source)}</div>}
    </div>
  );
}

/** The filtered list; `items` undefined means the section has not loaded yet. */
export const ItemList = memo(function ItemList(props: {
  items: readonly ReferenceItem[] | undefined;
  query: string;
  selectedId: string | null;
  onSelect: (item: ReferenceItem) => void;
}) {
  const { t } = useLanguage();
  const shown = useMemo(() => (props.items ? filterItems(props.items, props.query) : []), [props.items, props.query]);
  if (!props.items) return <div className="ref-list ref-empty">{t("app.loading", "Loading...")}</div>;
  // A section whose files all failed loaded nothing and is never retried: it says so rather
  // than looking as if it were still loading.
  if (shown.length === 0) return <div className="ref-list ref-empty">No results</div>;
  return (
    <ul className="ref-list">
      {shown.map((item, index) => {
        const id = str(item.id);
        return (
          <li key={id || index}>
            <button
              type="button"
              className={"ref-row" + (id !== "" && id === props.selectedId ? " selected" : "")}
              aria-pressed={id !== "" && id === props.selectedId}
              onClick={() => props.onSelect(item)}
            >
              <span className="ref-row-name">{str(item.name)}</span>
              {str(item.category) && <span className="ref-row-line">{str(item.category)}</span>}
              {str(item.skill_level) && <span className="ref-row-line">{str(item.skill_level)}</span>}
              {str(item.time_estimate) && <span className="ref-row-line">{str(item.time_estimate)}</span>}
            </button>
          </li>
        );
      })}
    </ul>
  );
});

export function ReferenceBrowser({ state, setState }: { state: ReferenceBrowserState; setState: SetState }) {
  const { t, lang } = useLanguage();

  // A new interface language empties what was loaded and the detail; the selection stays.
  useEffect(() => {
    if (state.lang === lang) return;
    setState((current) => (current.lang === lang ? current : { ...current, lang, loaded: {}, detail: null }));
  }, [lang, state.lang, setState]);

  const section = state.section;
  const loadedHere = state.lang === lang ? state.loaded[section] : undefined;
  const needsLoad = state.lang === lang && loadedHere === undefined;
  useEffect(() => {
    if (!needsLoad) return;
    let live = true;
    void loadSection(section, lang).then((items) => {
      if (!live) return;
      setState((current) =>
        current.lang !== lang || current.loaded[section] !== undefined ? current : { ...current, loaded: { ...current.loaded, [section]: items } },
      );
    });
    return () => {
      live = false;
    };
  }, [needsLoad, section, lang, setState]);

  const items = loadedHere as ReferenceItem[] | undefined;
  const select = useCallback(
    (item: ReferenceItem) => setState((current) => ({ ...current, selectedId: str(item.id) || null, detail: item })),
    [setState],
  );
  const placeholder = t("app.search.placeholder", "Filter {section}...").replace("{section}", section);

  return (
    <div className="ref-browser">
      <nav className="ref-nav">
        {SECTIONS.map((row) => (
          <button
            key={row.id}
            type="button"
            className={"ref-nav-item" + (row.id === section ? " active" : "")}
            aria-current={row.id === section ? "true" : undefined}
            onClick={() =>
              setState((current) => (current.section === row.id ? current : { ...current, section: row.id, filter: "", selectedId: null, detail: null }))
            }
          >
            <span>{t(row.labelKey, row.label)}</span>
            <span className="ref-count">{row.count}</span>
          </button>
        ))}
      </nav>
      <div className="ref-main">
        <div className="ref-filter">
          <label>
            <span>{t("app.search", "Search")}</span>
            <input
              type="text"
              value={state.filter}
              placeholder={placeholder}
              spellCheck={false}
              onChange={(event) => {
                const filter = event.target.value;
                setState((current) => ({ ...current, filter }));
              }}
            />
          </label>
          {state.filter !== "" && (
            <button type="button" className="ref-clear" onClick={() => setState((current) => ({ ...current, filter: "" }))}>
              {t("app.search.clear", "Clear")}
            </button>
          )}
        </div>
        <div className="ref-split">
          <ItemList
            items={items}
            query={state.filter}
            selectedId={state.selectedId}
            onSelect={select}
          />
          <DetailPane item={(state.detail as ReferenceItem | null) ?? null} section={section} />
        </div>
      </div>
    </div>
  );
}
