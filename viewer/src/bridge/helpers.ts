// Typed operations on patients, attachments, wards and inventory that several screens share.
import { publish } from "../events";
import { KEYS, randomBase36 } from "../mesh/identity";
import { readStored } from "../storage";
import type {
  InventoryItem,
  InventoryLocation,
  PatientEvent,
  PatientRecord,
  PatientRecordInput,
  PatientSummary,
} from "./records";
import { api, apiMutate, nativeCall, resolveUrl } from "./requests";
import { checkedAnswer } from "./schemas";
import { authorizedFetch } from "./session";
import { isNative } from "./transport";

// ---- patients

export function listPatients(status?: string): Promise<PatientSummary[]> {
  return api("list_patients", "/patients", { status }) as Promise<PatientSummary[]>;
}

export function listPatientsFull(status?: string): Promise<PatientRecord[]> {
  // The status rides in the query only when there is one: "status=undefined" would filter
  // every patient out.
  return api("list_patients", "/patients?full=true", { status, full: true }) as Promise<PatientRecord[]>;
}

export function getPatient(id: string): Promise<PatientRecord> {
  return api("get_patient", "/patients/" + id, { patientId: id });
}

export function createPatient(record: PatientRecordInput): Promise<PatientRecord> {
  return apiMutate("create_patient", "/patients", { record });
}

export function updatePatient(id: string, record: PatientRecordInput): Promise<PatientRecord> {
  return apiMutate("update_patient", "/patients/" + id, { patientId: id, record });
}

export function addPatientEvent(id: string, event: PatientEvent): Promise<PatientRecord> {
  return apiMutate("add_patient_event", "/patients/" + id + "/events", { patientId: id, event });
}

export function deletePatient(id: string): Promise<unknown> {
  return apiMutate("delete_patient", "/patients/" + id, { patientId: id });
}

// ---- attachments

const MIME_TYPES: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  mp4: "video/mp4",
  webm: "video/webm",
  mov: "video/quicktime",
  pdf: "application/pdf",
  txt: "text/plain",
  csv: "text/csv",
};

export function attachmentMimeType(filename: string): string {
  const dot = filename.lastIndexOf(".");
  if (dot < 0) return "application/octet-stream";
  return MIME_TYPES[filename.slice(dot + 1).toLowerCase()] ?? "application/octet-stream";
}

export function attachmentUrl(patientId: string, filename: string): string {
  return resolveUrl("/api/patients/" + patientId + "/attachments/" + encodeURIComponent(filename));
}

/** The largest file the window's upload route takes: its body limit, 64 MiB. */
export const MAX_ATTACHMENT_BYTES = 67_108_864;

// Rounded up, so a file one byte over the limit never reads as the limit itself.
function mibText(bytes: number): string {
  return (Math.ceil((bytes / 1_048_576) * 10) / 10).toFixed(1) + " MiB";
}

/** A file over MAX_ATTACHMENT_BYTES, refused before a byte of it is read or sent. */
export class AttachmentTooLargeError extends Error {
  constructor(
    readonly filename: string,
    readonly size: number,
  ) {
    super(
      `"${filename}" is ${mibText(size)}: an attachment may be at most ${mibText(MAX_ATTACHMENT_BYTES)}, so it was not uploaded.`,
    );
    this.name = "AttachmentTooLargeError";
  }
}

/**
 * Desktop window only: a browser has no route to upload a patient attachment, and its call
 * fails as it always has, without a request. The window stores the file under its own name
 * through its loopback listener's upload route, which exists for the window's session alone,
 * as one binary body: the web engine streams the file itself, so a video never becomes a copy
 * in the page's memory, let alone a JSON array of numbers for the command bridge. A file over
 * the route's limit is refused here, before anything is read or sent.
 */
export async function uploadAttachment(
  patientId: string,
  file: File,
): Promise<{ filename: string; patientId: string }> {
  if (!isNative) {
    const result = await nativeCall("upload_attachment", { patientId, filename: file.name, data: [] });
    if (result === null) throw new Error("Attachment upload failed");
    return result;
  }
  if (file.size > MAX_ATTACHMENT_BYTES) throw new AttachmentTooLargeError(file.name, file.size);
  const url = resolveUrl(
    "/api/patients/" + encodeURIComponent(patientId) + "/attachments?filename=" + encodeURIComponent(file.name),
  );
  let response: Response;
  try {
    response = await authorizedFetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: file,
    });
  } catch {
    throw new Error("Attachment upload failed");
  }
  if (!response.ok) throw new Error(await uploadRefusal(response));
  return checkedAnswer("upload_attachment", undefined, await response.json());
}

/** The backend's own reason (a refused name, an unknown patient) where its answer gives one. */
async function uploadRefusal(response: Response): Promise<string> {
  try {
    const body: unknown = await response.json();
    const text = body && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
    if (typeof text === "string" && text !== "") return text;
  } catch {
    // a plain-text refusal of the listener (413, 503): the status says enough
  }
  return "Attachment upload failed (HTTP " + response.status + ")";
}

/**
 * An object URL of the attachment's bytes; the caller revokes it. The window reads them from
 * its own loopback listener like a browser reads them from the conductor: as one binary body,
 * never as a JSON array of numbers through the command bridge, which costs many times the
 * file's size in memory and seconds of the window's thread for a video.
 */
export async function loadAttachment(patientId: string, filename: string): Promise<string> {
  const response = await authorizedFetch(attachmentUrl(patientId, filename));
  if (!response.ok) throw new Error("Attachment request failed (HTTP " + response.status + ")");
  const blob = await response.blob();
  // The window types a file by its name in any case, as it always has (the listener's table
  // is case-sensitive); slice() retypes the body without copying it.
  const typed = isNative || blob.type === "" ? blob.slice(0, blob.size, attachmentMimeType(filename)) : blob;
  return URL.createObjectURL(typed);
}

/** The command in the window; in a browser the conductor's DELETE route of the file. */
export function deleteAttachment(patientId: string, filename: string): Promise<unknown> {
  return apiMutate("delete_attachment", "/patients/" + patientId + "/attachments/" + encodeURIComponent(filename), {
    patientId,
    filename,
  });
}

// ---- wards and inventory

export function listWards() {
  return api("list_wards", "/wards");
}

export function getInventory() {
  return api("get_inventory", "/inventory");
}

export function getInventoryLocations() {
  return api("get_inventory_locations", "/inventory/locations");
}

export function addInventoryLocation(loc: InventoryLocation) {
  return apiMutate("add_inventory_location", "/inventory/locations", { loc });
}

/** Inventory and dashboard views reload on this. */
export function notifyInventoryUpdate(): void {
  publish("kivo-inventory-update");
}

export async function addInventoryItem(item: InventoryItem): Promise<InventoryItem> {
  const stored = await apiMutate("add_inventory_item", "/inventory", { item });
  notifyInventoryUpdate();
  return stored;
}

function operatorName(): string {
  return readStored("local", KEYS.name) || "unknown";
}

async function changeStock(
  command: "consume_inventory" | "restock_inventory",
  id: string,
  amount: number,
): Promise<InventoryItem> {
  const name = operatorName();
  const action = command === "consume_inventory" ? "consume" : "restock";
  const stored = await apiMutate(command, "/inventory/" + id + "/" + action + "?modified_by=" + encodeURIComponent(name), {
    id,
    restock: { amount },
    modifiedBy: name,
  });
  notifyInventoryUpdate();
  return stored;
}

export function consumeInventory(id: string, amount: number): Promise<InventoryItem> {
  return changeStock("consume_inventory", id, amount);
}

export function restockInventory(id: string, amount: number): Promise<InventoryItem> {
  return changeStock("restock_inventory", id, amount);
}

export function updateInventoryLocation(id: string, loc: InventoryLocation) {
  return apiMutate("update_inventory_location", "/inventory/locations/" + encodeURIComponent(id), { id, loc });
}

export function deleteInventoryLocation(id: string) {
  return apiMutate("delete_inventory_location", "/inventory/locations/" + encodeURIComponent(id), { id });
}

export async function deleteInventoryItem(id: string) {
  const answer = await apiMutate("delete_inventory_item", "/inventory/" + encodeURIComponent(id), { id });
  notifyInventoryUpdate();
  return answer;
}

export function getInventoryActivity(limit = 50) {
  return api("get_inventory_activity", "/inventory/activity?limit=" + limit, { limit });
}

/**
 * Rows of the same location, purpose and name (trimmed, any case) as one: quantities added,
 * the higher alert level, alternatives united in order of first appearance. The input is not
 * changed.
 */
export function mergeStockRows(items: InventoryItem[]): InventoryItem[] {
  const merged = new Map<string, InventoryItem>();
  for (const item of items) {
    const key = [item.locationId ?? "", item.purpose || "medical", (item.name ?? "").trim().toLowerCase()].join("|");
    const seen = merged.get(key);
    if (!seen) {
      merged.set(key, { ...item, alternatives: [...(item.alternatives ?? [])] });
      continue;
    }
    seen.quantity = (seen.quantity ?? 0) + (item.quantity ?? 0);
    seen.minThreshold = Math.max(seen.minThreshold ?? 0, item.minThreshold ?? 0);
    for (const alternative of item.alternatives ?? []) {
      if (!seen.alternatives.includes(alternative)) seen.alternatives.push(alternative);
    }
  }
  return [...merged.values()];
}

// ---- identifiers

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** "PAT-" + local YYYYMMDD + "-" + local HHMMSS and milliseconds + "-" + 3 random base-36 characters. */
export function newPatientId(now: Date = new Date()): string {
  const date = String(now.getFullYear()).padStart(4, "0") + two(now.getMonth() + 1) + two(now.getDate());
  const time = two(now.getHours()) + two(now.getMinutes()) + two(now.getSeconds()) + String(now.getMilliseconds()).padStart(3, "0");
  return "PAT-" + date + "-" + time + "-" + randomBase36(3);
}

/** "EVT-" + epoch milliseconds + "-" + 5 random base-36 characters. */
export function newEventId(now: number = Date.now()): string {
  return "EVT-" + now + "-" + randomBase36(5);
}
