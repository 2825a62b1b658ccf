// The full-screen viewer of one attachment. Nothing of a file's content ever runs: images and
// SVG only as <img> of the object URL, text and delimited files as text, Word documents only
// after the sanitiser; the converter and the spreadsheet reader load on first use.
import { useEffect, useState } from "react";
import { authorizedFetch, errorText } from "../bridge";
import { useLanguage } from "../i18n";
import { useDialog } from "../shell/useDialog";
import { attachmentClass, extensionOf, parseDelimited, previewIcon } from "./attachmentTypes";

export const LEGACY_XLS_MESSAGE =
  "Legacy .xls preview is disabled because no audited browser parser is bundled. Download and open it with trusted spreadsheet software.";

type Content =
  | { kind: "none" }
  | { kind: "html"; html: string }
  | { kind: "rows"; rows: string[][] }
  | { kind: "text"; text: string };

async function bytesOf(url: string): Promise<ArrayBuffer> {
  const response = await authorizedFetch(url);
  if (!response.ok) throw new Error("HTTP " + response.status);
  return response.arrayBuffer();
}

async function textOf(url: string): Promise<string> {
  const response = await authorizedFetch(url);
  if (!response.ok) throw new Error("HTTP " + response.status);
  return response.text();
}

/** What the preview fetches and how, by name; null: nothing to fetch. */
function loaderFor(name: string): ((url: string) => Promise<Content>) | null {
  const kind = attachmentClass(name);
  const extension = extensionOf(name);
  if (kind === "word") {
    return async (url) => {
      try {
        const { wordToSafeHtml } = await import("./wordPreview");
        return { kind: "html", html: await wordToSafeHtml(await bytesOf(url)) };
      } catch (error) {
        throw new Error("Failed to render document: " + errorText(error));
      }
    };
  }
  if (kind === "text") {
    return async (url) => {
      try {
        return { kind: "text", text: await textOf(url) };
      } catch (error) {
        throw new Error("Failed to load file: " + errorText(error));
      }
    };
  }
  if (extension === "xlsx") {
    return async (url) => {
      try {
        const { firstSheetRows } = await import("./sheetPreview");
        return { kind: "rows", rows: await firstSheetRows(await bytesOf(url)) };
      } catch (error) {
        throw new Error("Failed to parse spreadsheet: " + errorText(error));
      }
    };
  }
  if (kind === "delimited") {
    return async (url) => {
      try {
        return { kind: "rows", rows: parseDelimited(await textOf(url), extension === "tsv" ? "\t" : ",") };
      } catch (error) {
        throw new Error("Failed to load data: " + errorText(error));
      }
    };
  }
  return null;
}

function DownloadLink({ url, name, label }: { url: string; name: string; label: string }) {
  return (
    <a className="attachment-download" href={url} download={name} onClick={(e) => e.stopPropagation()}>
      ⬇ {label}
    </a>
  );
}

export function AttachmentPreview({ url, name, onClose }: { url: string; name: string; onClose: () => void }) {
  const { t } = useLanguage();
  const dialog = useDialog<HTMLDivElement>(onClose);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(() => (extensionOf(name) === "xls" ? LEGACY_XLS_MESSAGE : null));
  const [content, setContent] = useState<Content>({ kind: "none" });

  useEffect(() => {
    const load = loaderFor(name);
    if (!load) return;
    let live = true;
    setLoading(true);
    load(url)
      .then((loaded) => live && setContent(loaded))
      .catch((failure: unknown) => live && setError(errorText(failure)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [url, name]);

  const kind = attachmentClass(name);
  const download = t("ward.download", "Download");
  let body;
  if (loading) {
    body = (
      <div className="attachment-preview-loading">
        <div className="kivo-splash-spinner" />
        {t("ward.loading_file", "Loading...")}
      </div>
    );
  } else if (error !== null) {
    body = (
      <div className="attachment-preview-card" role="alert">
        <span>⚠</span> <span className="attachment-preview-error">{error}</span> <DownloadLink url={url} name={name} label={download} />
      </div>
    );
  } else if (kind === "image") {
    body = <img className="attachment-preview-image" src={url} alt={name} />;
  } else if (kind === "pdf") {
    body = <iframe className="attachment-preview-pdf" src={url} title={name} />;
  } else if (kind === "video") {
    body = (
      <video className="attachment-preview-video" src={url} controls autoPlay playsInline>
        {t("ward.video_unsupported", "Your browser does not support video playback.")}
      </video>
    );
  } else if (content.kind === "html") {
    // sanitised with the HTML profile in wordPreview
    body = <div className="attachment-preview-word" dangerouslySetInnerHTML={{ __html: content.html }} />;
  } else if (content.kind === "rows" && content.rows.length > 0) {
    const [head, ...rest] = content.rows;
    body = (
      <table className="attachment-preview-table">
        <thead>
          <tr>
            {head!.map((cell, i) => (
              <th key={i}>{cell}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rest.map((row, r) => (
            <tr key={r}>
              {row.map((cell, i) => (
                <td key={i}>{cell}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    );
  } else if (content.kind === "text") {
    body = <pre className="attachment-preview-text">{content.text}</pre>;
  } else if (kind === "dicom") {
    body = (
      <div className="attachment-preview-card">
        <div>{name}</div>
        <p>
          {t(
            "ward.dicom_note",
            "DICOM medical imaging file. Download and open with a DICOM viewer (OsiriX, Horos, RadiAnt, or 3D Slicer) for full diagnostic viewing.",
          )}
        </p>
        <DownloadLink url={url} name={name} label={download} />
      </div>
    );
  } else {
    body = (
      <div className="attachment-preview-card">
        <div>{name}</div>
        <p>{t("ward.unsupported_preview", "Preview not available for this file type.")}</p>
        <DownloadLink url={url} name={name} label={download} />
      </div>
    );
  }

  return (
    <div ref={dialog} className="attachment-preview" role="dialog" aria-label={name} onClick={onClose}>
      <div className="attachment-preview-bar" onClick={(e) => e.stopPropagation()}>
        <span className="attachment-preview-icon">{kind === "video" ? "🎬" : previewIcon(name)}</span>
        <span className="attachment-preview-name">{name}</span>
        <DownloadLink url={url} name={name} label={download} />
        <button type="button" aria-label="✕" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="attachment-preview-body" onClick={(e) => e.stopPropagation()}>
        {body}
      </div>
    </div>
  );
}
