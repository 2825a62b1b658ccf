// The public page at /lookup: relatives find a consenting patient's ward and bed by name, and
// a discharge link shows the patient's own record for saving. No credential of this device is
// ever sent; the discharge link brings its own.
import { useEffect, useRef, useState } from "react";
import { errorText, resolveUrl } from "../bridge";
import { useLanguage } from "../i18n";
import { LOOKUP_LANGUAGES, lookupParams, type LookupParams } from "./lookupParams";

export const SEARCH_DEBOUNCE_MS = 300;

export interface LookupResult {
  name: string;
  wardId: string;
  roomNumber: string;
}

async function getJson(path: string, signal?: AbortSignal): Promise<{ ok: boolean; status: number; body: unknown }> {
  const response = await fetch(resolveUrl(path), { credentials: "omit", ...(signal ? { signal } : {}) });
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { ok: response.ok, status: response.status, body };
}

function resultsOf(body: unknown): LookupResult[] {
  const list = Array.isArray(body) ? body : Array.isArray((body as { results?: unknown })?.results) ? (body as { results: unknown[] }).results : [];
  return list.map((entry) => {
    const row = (entry ?? {}) as Record<string, unknown>;
    const text = (value: unknown) => (typeof value === "string" ? value : "");
    // The conductor names the ward's id `ward`; `wardId` is read too, as the record names it.
    return { name: text(row.name), wardId: text(row.wardId) || text(row.ward), roomNumber: text(row.roomNumber) };
  });
}

function save(text: string, filename: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function LanguageChoice() {
  const { lang, setLang } = useLanguage();
  return (
    <select className="lookup-language" aria-label="Language" value={lang} onChange={(event) => setLang(event.target.value)}>
      {LOOKUP_LANGUAGES.map(([code, native]) => (
        <option key={code} value={code}>
          {native}
        </option>
      ))}
    </select>
  );
}

function DischargeView({ params }: { params: LookupParams & { id: string } }) {
  const { lang, t } = useLanguage();
  const [html, setHtml] = useState<string | null>(null);
  const [ccda, setCcda] = useState<string | null>(null);
  const [error, setError] = useState(params.handoff === null ? "This discharge link is missing its secure handoff credential." : "");
  const [loading, setLoading] = useState(params.handoff !== null);

  useEffect(() => {
    const handoff = params.handoff;
    if (handoff === null) return;
    let live = true;
    const query = "?handoff=" + encodeURIComponent(handoff) + "&lang=" + encodeURIComponent(lang);
    const base = "/api/public/handoff/" + encodeURIComponent(params.id);
    setLoading(true);
    setError("");
    void (async () => {
      try {
        const exported = await getJson(base + "/export" + query);
        if (!exported.ok) throw new Error("Patient not found");
        const body = (exported.body ?? {}) as { html?: unknown; error?: unknown };
        if (typeof body.error === "string" && body.error) throw new Error(body.error);
        if (!live) return;
        setHtml(typeof body.html === "string" ? body.html : "");
        setCcda(null);
        try {
          const answer = await getJson(base + "/ccda" + query);
          const text = (answer.body as { ccda?: unknown } | null)?.ccda;
          if (live && answer.ok && typeof text === "string") setCcda(text);
        } catch {
          // Without the C-CDA the page offers the record alone.
        }
      } catch (failure) {
        if (live) setError(errorText(failure) || "Failed to load record");
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [params.id, params.handoff, lang]);

  const downloadHtml = () => save(html ?? "", "medical-record-" + params.id + ".html", "text/html");
  return (
    <main className="family-lookup discharge">
      <div className="lookup-sign" aria-hidden="true">
        🏥
      </div>
      <h1>{t("lookup.your_record", "Your Medical Record")}</h1>
      <p>{t("lookup.discharge_desc", "This is your official medical record from your care. Please download it for your personal records.")}</p>
      <LanguageChoice />
      {error && (
        <div className="lookup-error" role="alert">
          {error}
        </div>
      )}
      {loading && <p className="lookup-loading">{t("lookup.loading_record", "Loading your record...")}</p>}
      {html !== null && !error && (
        <>
          <div className="lookup-downloads">
            <button type="button" onClick={downloadHtml}>
              {t("lookup.download", "Download My Record")}
            </button>
            {ccda !== null && (
              <button type="button" onClick={() => save(ccda, "patient-" + params.id + "-CCDA.xml", "application/xml")}>
                {t("lookup.download_ccda", "Download C-CDA for Hospital EHR")}
              </button>
            )}
          </div>
          {/* The record holds text typed by people; an empty sandbox runs none of it and gives it no origin. */}
          <iframe className="lookup-record" title="Patient Record" sandbox="" srcDoc={html} />
          <button type="button" onClick={downloadHtml}>
            {t("lookup.download_again", "Download Again")}
          </button>
          {ccda !== null && (
            <p className="lookup-ccda-note">
              <strong>For Hospital IT:</strong>
              {
                " The C-CDA file is an HL7-standard XML document (Continuity of Care Document) that can be imported directly into Epic, Cerner, MEDITECH, or any EHR system that supports C-CDA 2.1 ingestion."
              }
            </p>
          )}
        </>
      )}
      <p className="lookup-privacy">
        {t(
          "lookup.discharge_privacy",
          "This record is served temporarily over the local network. Once discharged, it will no longer be available on this system. Save a copy now for your records.",
        )}
      </p>
    </main>
  );
}

function SearchView() {
  const { t } = useLanguage();
  const [text, setText] = useState("");
  const [results, setResults] = useState<LookupResult[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const seq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    field.current?.focus();
    return () => {
      seq.current++;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const change = (value: string) => {
    setText(value);
    const name = value.trim();
    const mine = ++seq.current;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (name.length < 2) {
      setResults([]);
      setError("");
      setLoading(false);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      setLoading(true);
      void (async () => {
        try {
          const answer = await getJson("/api/public/patients?name=" + encodeURIComponent(name));
          if (mine !== seq.current) return;
          if (!answer.ok) throw new Error("Failed to load patients");
          setResults(resultsOf(answer.body));
          setError("");
        } catch (failure) {
          if (mine !== seq.current) return;
          setResults([]);
          setError(errorText(failure) || "Failed to load");
        } finally {
          if (mine === seq.current) setLoading(false);
        }
      })();
    }, SEARCH_DEBOUNCE_MS);
  };

  const needle = text.trim().toLowerCase();
  const shown = needle ? results.filter((result) => result.name.toLowerCase().includes(needle)) : [];
  return (
    <main className="family-lookup">
      <div className="lookup-top">
        <LanguageChoice />
      </div>
      <div className="lookup-sign" aria-hidden="true">
        🏥
      </div>
      <h1>{t("lookup.title", "Patient Lookup")}</h1>
      <p>{t("lookup.subtitle", "Search for your family member by name")}</p>
      <div className="lookup-search">
        <input ref={field} type="text" value={text} placeholder="Enter patient name..." onChange={(event) => change(event.target.value)} />
        {text && (
          <button type="button" aria-label="Clear" onClick={() => change("")}>
            ✕
          </button>
        )}
      </div>
      {error && (
        <div className="lookup-error" role="alert">
          {error}
        </div>
      )}
      {loading ? (
        <p className="lookup-loading">
          <span className="lookup-spinner" aria-hidden="true" />
          {t("lookup.loading", "Loading patients...")}
        </p>
      ) : (
        <p className="lookup-count">{shown.length + " " + t("lookup.matching", "matching")}</p>
      )}
      {!loading && shown.length === 0 && needle && !error && <p className="lookup-none">{t("lookup.no_results", "No patients found matching that name.")}</p>}
      <ul className="lookup-results">
        {shown.map((result, index) => (
          <li key={index} className="lookup-card">
            <span aria-hidden="true">👤</span>
            <strong>{result.name}</strong>
            <span>
              {t("lookup.ward", "Ward")} {result.wardId || "—"}
            </span>
            <span>
              {t("lookup.bed", "Bed")} {result.roomNumber || "—"}
            </span>
          </li>
        ))}
      </ul>
      <p className="lookup-privacy">{t("lookup.privacy_note", "Only patients who have consented to family lookup are shown. No medical details are displayed.")}</p>
    </main>
  );
}

export function FamilyLookupPage() {
  // Taken at start-up, or at the latest during the first render, before any effect can send a request.
  const [params] = useState(lookupParams);
  const { lang, setLang } = useLanguage();
  // Until the link's language is in place the record is not asked for, so it is fetched once,
  // in that language, rather than first in the stored one.
  const [settled, setSettled] = useState(params.lang === null || params.lang === lang);
  useEffect(() => {
    if (settled) return;
    if (params.lang === lang) setSettled(true);
    else if (params.lang !== null) setLang(params.lang);
  }, [settled, params.lang, lang, setLang]);
  if (!settled) return null;
  if (params.id !== null) return <DischargeView params={{ ...params, id: params.id }} />;
  return <SearchView />;
}
