// What an attachment is, by its name's extension (any case): the class that picks its tile
// and its preview, and the icon shown for it.
export type AttachmentClass = "image" | "pdf" | "word" | "spreadsheet" | "delimited" | "dicom" | "video" | "text" | "other";

const CLASSES: ReadonlyArray<[AttachmentClass, readonly string[]]> = [
  ["image", ["jpg", "jpeg", "png", "gif", "webp", "svg", "bmp", "tif", "tiff"]],
  ["pdf", ["pdf"]],
  ["word", ["doc", "docx"]],
  ["spreadsheet", ["xlsx", "xls"]],
  ["delimited", ["csv", "tsv"]],
  ["dicom", ["dcm", "dicom"]],
  ["video", ["mp4", "webm", "mov", "avi", "mkv", "m4v"]],
  ["text", ["txt", "log", "json", "xml", "hl7", "md", "rtf", "ini", "cfg", "yaml", "yml"]],
];

const ICONS: Readonly<Record<AttachmentClass, string>> = {
  image: "📎",
  pdf: "📕",
  word: "📝",
  spreadsheet: "📊",
  delimited: "📊",
  dicom: "🩻",
  video: "🎬",
  text: "📄",
  other: "📎",
};

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function attachmentClass(name: string): AttachmentClass {
  const extension = extensionOf(name);
  return CLASSES.find(([, extensions]) => extensions.includes(extension))?.[0] ?? "other";
}

/** A tile's icon: images have none of their own (a tile whose image has not loaded shows 📎). */
export function attachmentIcon(name: string): string {
  return ICONS[attachmentClass(name)];
}

export function previewIcon(name: string): string {
  const kind = attachmentClass(name);
  if (kind === "image") return "🖼️";
  return attachmentIcon(name);
}

/** The first attachment named "photo.<anything>", any case. */
export function photoName(names: readonly string[]): string | undefined {
  return names.find((name) => name.toLowerCase().startsWith("photo."));
}

/** The stored name of a chosen photo: "photo." and the chosen name's extension. */
export function photoFileName(chosen: string): string {
  const dot = chosen.lastIndexOf(".");
  const extension = dot < 0 ? chosen : chosen.slice(dot + 1);
  return "photo." + (extension === "" ? "jpg" : extension);
}

/**
 * Rows of a CSV or TSV text. Deliberately simple: lines at line feeds, cells at the separator,
 * each cell trimmed and one quote removed at each end; quoted separators are not understood.
 */
export function parseDelimited(text: string, separator: "," | "\t"): string[][] {
  const body = text.trim();
  if (body === "") return [];
  return body.split("\n").map((line) =>
    line.split(separator).map((cell) => {
      let value = cell.trim();
      if (value.startsWith('"')) value = value.slice(1);
      if (value.endsWith('"')) value = value.slice(0, -1);
      return value;
    }),
  );
}

export const PICKER_ACCEPT =
  "image/*,video/*,.pdf,.doc,.docx,.xls,.xlsx,.txt,.csv,.tsv,.xml,.hl7,.json,.dcm,.dicom,.log,.yaml,.yml,.rtf,.md";
