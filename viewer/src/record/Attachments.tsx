// The patient's files inside the record view: the object URLs of the loaded files, the photo
// in the header, the Attachments section with its tiles, and the drop anywhere on the window.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { errorText, loadAttachment } from "../bridge";
import { useLanguage } from "../i18n";
import { AttachmentPreview } from "./AttachmentPreview";
import { PICKER_ACCEPT, attachmentClass, attachmentIcon, photoFileName, photoName } from "./attachmentTypes";

/** The object URLs of a patient's files that have been read, and the way to read one more. */
export interface AttachmentUrls {
  get(name: string): string | undefined;
  /** The file's object URL, read now unless it was read already; undefined when reading failed. */
  request(name: string): Promise<string | undefined>;
}

/**
 * Attachment name → object URL. Only images are read when the list changes (the header photo
 * and the tiles show them); every other file, a video above all, is read when its tile is
 * opened, so opening the panel never pulls a patient's large files. Every URL is released
 * when the list changes or the panel closes, and one that arrives afterwards at once.
 */
export function useAttachmentUrls(patientId: string, names: readonly string[] | undefined): AttachmentUrls {
  const [urls, setUrls] = useState<ReadonlyMap<string, string>>(() => new Map());
  const key = JSON.stringify(names ?? []);
  // the reads of the current list, shared by the tiles that ask for the same file
  const reads = useRef<Map<string, Promise<string | undefined>>>(new Map());
  const live = useRef<{ held: string[]; live: boolean }>({ held: [], live: false });

  const read = useCallback(
    (name: string): Promise<string | undefined> => {
      const started = reads.current.get(name);
      if (started) return started;
      const round = live.current;
      const reading = loadAttachment(patientId, name)
        .then((url) => {
          if (!round.live) {
            URL.revokeObjectURL(url);
            return undefined;
          }
          round.held.push(url);
          setUrls((current) => new Map(current).set(name, url));
          return url;
        })
        .catch((error: unknown) => {
          console.warn("Attachment display failed for " + name + ":", errorText(error));
          if (round.live) reads.current.delete(name);
          return undefined;
        });
      reads.current.set(name, reading);
      return reading;
    },
    [patientId],
  );

  useEffect(() => {
    const list: string[] = JSON.parse(key);
    const round = { held: [] as string[], live: true };
    live.current = round;
    reads.current = new Map();
    setUrls(new Map());
    for (const name of list) if (attachmentClass(name) === "image") void read(name);
    return () => {
      round.live = false;
      for (const url of round.held) URL.revokeObjectURL(url);
    };
  }, [key, read]);

  return useMemo(() => ({ get: (name: string) => urls.get(name), request: read }), [urls, read]);
}

/** Enter and Space on the element itself (not on a button inside it) act as a click. */
function onActivate(act: () => void) {
  return (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    act();
  };
}

/** The panel's way to store files: uploads in order, stopping at the first failure. */
export type UploadFiles = (files: readonly File[], failureLog: string) => Promise<void>;

export function PatientPhoto({
  names,
  urls,
  uploading,
  upload,
}: {
  names: readonly string[];
  urls: AttachmentUrls;
  uploading: boolean;
  upload: UploadFiles;
}) {
  const { t } = useLanguage();
  const input = useRef<HTMLInputElement>(null);
  const photo = photoName(names);
  const url = photo ? urls.get(photo) : undefined;

  const store = (file: File | undefined) => {
    if (!file) return;
    const renamed = new File([file], photoFileName(file.name), { type: file.type });
    void upload([renamed], "Photo upload failed:");
  };
  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    // the window's own drop would upload the same file again under its own name
    event.stopPropagation();
    const file = [...event.dataTransfer.files].find((f) => f.type.startsWith("image/"));
    store(file);
  };

  return (
    <div
      className={"patient-photo" + (photo ? "" : " empty")}
      title={t("ward.change_photo", "Change photo — click or drag image here")}
      role="button"
      tabIndex={0}
      aria-label={t("ward.change_photo", "Change photo — click or drag image here")}
      onClick={() => input.current?.click()}
      onKeyDown={onActivate(() => input.current?.click())}
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      {url ? <img src={url} alt="" /> : <span className="patient-photo-sign">📷</span>}
      <span className="patient-photo-hover">{uploading ? "⏳" : "📷"}</span>
      <input
        ref={input}
        type="file"
        accept="image/*"
        capture="environment"
        hidden
        data-testid="photo-input"
        onChange={(e) => {
          store(e.target.files?.[0]);
          e.target.value = "";
        }}
      />
    </div>
  );
}

export function AttachmentsSection({
  names,
  urls,
  uploading,
  upload,
  remove,
}: {
  names: readonly string[];
  urls: AttachmentUrls;
  uploading: boolean;
  upload: UploadFiles;
  remove: (name: string) => void;
}) {
  const { t } = useLanguage();
  const input = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState<string | null>(null);
  const openUrl = open ? urls.get(open) : undefined;
  const pick = () => input.current?.click();
  const show = (name: string) => {
    if (urls.get(name) !== undefined) return setOpen(name);
    void urls.request(name).then((url) => url !== undefined && setOpen(name));
  };

  return (
    <div className="attachments-section">
      <div className="section-head">
        <span className="section-label">{t("ward.attachments", "Attachments")}</span>
        <button type="button" onClick={pick} disabled={uploading}>
          {uploading ? "⏳ " + t("ward.uploading", "Uploading...") : t("ward.add_files", "Add Files")}
        </button>
        <input
          ref={input}
          type="file"
          multiple
          hidden
          accept={PICKER_ACCEPT}
          data-testid="attachment-input"
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = "";
            void upload(files, "Attachment upload failed:");
          }}
        />
      </div>
      {names.length === 0 ? (
        <button type="button" className="attachments-empty" onClick={pick}>
          {t("ward.drop_hint", "Drop files here or click Add Files to upload photos, X-rays, videos, or documents")}
        </button>
      ) : (
        <div className="attachment-grid">
          {names.map((name) => {
            const url = urls.get(name);
            const kind = attachmentClass(name);
            return (
              <div
                key={name}
                className="attachment-tile"
                data-name={name}
                role="button"
                tabIndex={0}
                aria-label={name}
                onClick={() => show(name)}
                onKeyDown={onActivate(() => show(name))}
              >
                <div className="attachment-thumb">
                  {kind === "image" && url ? (
                    <img src={url} alt="" />
                  ) : kind === "video" ? (
                    <span className="attachment-video">🎞️▶</span>
                  ) : (
                    <span className="attachment-icon">{attachmentIcon(name)}</span>
                  )}
                </div>
                <div className="attachment-name">{name}</div>
                <button
                  type="button"
                  className="attachment-delete"
                  title={t("ward.delete_attachment", "Delete")}
                  onClick={(e) => {
                    e.stopPropagation();
                    remove(name);
                  }}
                >
                  ✕
                </button>
              </div>
            );
          })}
        </div>
      )}
      {open && openUrl && <AttachmentPreview url={openUrl} name={open} onClose={() => setOpen(null)} />}
    </div>
  );
}

/** While `active`, a drag of files over the window shows the overlay; a drop uploads them. */
export function WindowDrop({ active, upload }: { active: boolean; upload: UploadFiles }) {
  const { t } = useLanguage();
  const [over, setOver] = useState(false);
  const uploadRef = useRef(upload);
  uploadRef.current = upload;

  useEffect(() => {
    if (!active) return;
    const carriesFiles = (event: globalThis.DragEvent) => [...(event.dataTransfer?.types ?? [])].includes("Files");
    const enter = (event: globalThis.DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      setOver(true);
    };
    const leave = (event: globalThis.DragEvent) => {
      // leaving for a child of the window is not leaving the window
      if (event.relatedTarget === null) setOver(false);
    };
    const drop = (event: globalThis.DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      setOver(false);
      const files = [...(event.dataTransfer?.files ?? [])];
      if (files.length > 0) void uploadRef.current(files, "Drop upload failed:");
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
      setOver(false);
    };
  }, [active]);

  if (!over) return null;
  return (
    <div className="attachment-drop-overlay">
      <div className="attachment-drop-title">{t("ward.drop_files", "Drop files here to upload")}</div>
      <div>{t("ward.drop_types", "Images, PDFs, documents, videos, DICOM")}</div>
    </div>
  );
}
