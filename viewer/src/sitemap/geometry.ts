// The site map's geometry and stored layout, kept free of React so that every rule about where
// things sit can be checked on its own. Positions are percent of the drawing; images are in
// drawing units (the drawing is 1000 units wide, its height follows the element's aspect).
import type { MeshClient } from "../bridge";

export const VIEW_WIDTH = 1000;
export const COMMAND_POST = { x: 50, y: 50 } as const;
export const STATION = { x: 50, y: 70 } as const;
export const MAX_IMAGE_SIDE = 2048;
export const JPEG_QUALITY = 0.85;
export const POSITION_MIN = -50;
export const POSITION_MAX = 150;
export const PIVOT_HIT_UNITS = 15;

export interface Point {
  x: number;
  y: number;
}

export const PIVOT_STYLES = ["straight", "curve-left", "curve-right", "dotted", "ascending", "descending"] as const;
export type PivotStyle = (typeof PIVOT_STYLES)[number];
export const NOTATIONS = ["⚠", "✚", "🚧", "💧", "⛽", "🔒", "📡", "🏁", "⬤", "△"] as const;
export const NOTE_MAX = 20;

export interface MapPivot extends Point {
  id: string;
  type: "pivot";
  label: "";
  style: PivotStyle;
  notation?: string;
  note?: string;
}

export interface MapOverlay extends Point {
  dataUrl: string;
  width: number;
  height: number;
  opacity: number;
  rotation: number;
}

export interface SiteLayout {
  positions?: Record<string, Point>;
  pivots?: Record<string, MapPivot[]>;
  overlay?: MapOverlay;
  viewOverlays?: Record<string, MapOverlay>;
  /** The conductor's count of saves; a save names the one it was made from. */
  revision?: number;
}

export const newLayout = (): SiteLayout => ({ positions: {}, pivots: {} });

const filled = (value: unknown): boolean =>
  value !== null && typeof value === "object" && Object.keys(value as object).length > 0;

/**
 * Whether a stored layout holds anything. Background images count: a layout holding only
 * images must be applied on load, or the next save would replace it with an empty one.
 */
export function layoutHasContent(layout: unknown): layout is SiteLayout {
  if (!filled(layout)) return false;
  const { positions, pivots, overlay, viewOverlays } = layout as SiteLayout;
  return filled(positions) || filled(pivots) || filled(overlay) || filled(viewOverlays);
}

/** Drawing height for an element of the given size; 1000 units across. */
export function viewHeight(elementWidth: number, elementHeight: number): number {
  if (!(elementWidth > 0) || !(elementHeight > 0)) return VIEW_WIDTH;
  return Math.round(VIEW_WIDTH / (elementWidth / elementHeight));
}

/** Default place of ward or location i of n on the site view: wards arc left, locations right. */
export function siteNodePosition(i: number, n: number, side: "ward" | "location"): Point {
  const a = (i / Math.max(n, 1)) * 0.8 * Math.PI - 0.4 * Math.PI + (side === "ward" ? Math.PI : 0);
  return { x: 50 + 30 * Math.cos(a), y: 50 + 25 * Math.sin(a) };
}

/** Default place of bed or item i of n around the station of a ward or location view. */
export function subViewPosition(i: number, n: number): Point {
  const a = (i / Math.max(n, 1)) * 2 * Math.PI - Math.PI / 2;
  const r = Math.min(25, 15 + 2 * n);
  return { x: 50 + r * Math.cos(a), y: 50 + 0.6 * r * Math.sin(a) };
}

export const BED_RADIUS = 18;
const MIN_BED_RADIUS = 8;

/**
 * The radius of a bed's circle in a ward of `n` beds drawn `height` units high: the full 18
 * where the ring has room, smaller where neighbours on the ring would overlap (many beds, or a
 * short view, crowd the ring's sides), never below 8.
 */
export function bedRadius(n: number, height: number): number {
  if (n < 2) return BED_RADIUS;
  let nearest = Infinity;
  for (let i = 0; i < n; i++) {
    const a = percentToView(subViewPosition(i, n), height);
    const b = percentToView(subViewPosition((i + 1) % n, n), height);
    nearest = Math.min(nearest, Math.hypot(a.x - b.x, a.y - b.y));
  }
  return Math.max(MIN_BED_RADIUS, Math.min(BED_RADIUS, Math.floor(nearest / 2) - 1));
}

const num = (value: number): string => String(Math.round(value * 100) / 100);

/** The SVG path of one connector segment drawn in the given style. */
export function connectorPath(x1: number, y1: number, x2: number, y2: number, style: string): string {
  const mx = (x1 + x2) / 2;
  const my = (y1 + y2) / 2;
  const from = `M ${num(x1)} ${num(y1)}`;
  const to = `${num(x2)} ${num(y2)}`;
  switch (style) {
    case "curve-left":
      return `${from} Q ${num(mx - 0.2 * (y2 - y1))} ${num(my + 0.2 * (x2 - x1))} ${to}`;
    case "curve-right":
      return `${from} Q ${num(mx + 0.2 * (y2 - y1))} ${num(my - 0.2 * (x2 - x1))} ${to}`;
    case "ascending":
      return `${from} L ${num(mx)} ${num(my - 20)} L ${to}`;
    case "descending":
      return `${from} L ${num(mx)} ${num(my + 20)} L ${to}`;
    default:
      return `${from} L ${to}`;
  }
}

/** The point of segment a–b nearest to p, never beyond the segment's ends. */
export function projectOntoSegment(p: Point, a: Point, b: Point): Point {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length2 = dx * dx + dy * dy;
  const t = length2 === 0 ? 0 : Math.min(1, Math.max(0, ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2));
  return { x: a.x + t * dx, y: a.y + t * dy };
}

/** Where a click (drawing units) puts a new pivot on segment a–b, or null when it missed. */
export function pivotHit(click: Point, a: Point, b: Point, zoom: number): Point | null {
  const q = projectOntoSegment(click, a, b);
  return Math.hypot(click.x - q.x, click.y - q.y) <= PIVOT_HIT_UNITS / zoom ? q : null;
}

/** Segment k starts at pivot k − 1 (or the connector's start), so the new pivot goes at index k. */
export function insertPivot(pivots: readonly MapPivot[], segment: number, at: Point, id: string): MapPivot[] {
  const index = Math.min(Math.max(segment, 0), pivots.length);
  const pivot: MapPivot = { id, x: at.x, y: at.y, type: "pivot", label: "", style: "straight" };
  return [...pivots.slice(0, index), pivot, ...pivots.slice(index)];
}

/** The points a connector passes through, start and end included. */
export function connectorPoints(start: Point, pivots: readonly MapPivot[], end: Point): Point[] {
  return [start, ...pivots, end];
}

export const clampPercent = (value: number): number => Math.min(POSITION_MAX, Math.max(POSITION_MIN, value));

/** A pointer in drawing units as a stored position in percent, clamped. */
export function pointerToPercent(pointer: Point, height: number): Point {
  return { x: clampPercent((pointer.x / VIEW_WIDTH) * 100), y: clampPercent((pointer.y / height) * 100) };
}

export const percentToView = (p: Point, height: number): Point => ({ x: (p.x / 100) * VIEW_WIDTH, y: (p.y / 100) * height });

let pivotCounter = 0;

/** "sp-", a counter per page load, "-" and four random base-36 characters. */
export function newPivotId(random: () => number = Math.random): string {
  pivotCounter += 1;
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `sp-${pivotCounter}-${tail}`;
}

/** Size an uploaded image is stored at: its longer side at most 2048 px, aspect kept. */
export function scaledImageSize(width: number, height: number): { width: number; height: number; scaled: boolean } {
  const longer = Math.max(width, height);
  if (longer <= MAX_IMAGE_SIDE) return { width, height, scaled: false };
  const factor = MAX_IMAGE_SIDE / longer;
  return { width: Math.round(width * factor), height: Math.round(height * factor), scaled: true };
}

/** A new background image: centred, 60 % of the drawing wide, faint, unrotated. */
export function overlayPlacement(dataUrl: string, imageWidth: number, imageHeight: number, height: number): MapOverlay {
  const width = VIEW_WIDTH * 0.6;
  const overlayHeight = imageWidth > 0 ? (width * imageHeight) / imageWidth : width;
  return { dataUrl, x: (VIEW_WIDTH - width) / 2, y: (height - overlayHeight) / 2, width, height: overlayHeight, opacity: 0.4, rotation: 0 };
}

export const OVERLAY_MIN_WIDTH = 40;
export const OVERLAY_MIN_HEIGHT = 30;

export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 5;
export const clampZoom = (zoom: number): number => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));

/** Zoom by a factor keeping the drawing point under the pointer (at fraction fx, fy of the box) still. */
export function zoomAt(zoom: number, pan: Point, factor: number, fx: number, fy: number, height: number): { zoom: number; pan: Point } {
  const next = clampZoom(zoom * factor);
  const px = pan.x + (fx * VIEW_WIDTH) / zoom;
  const py = pan.y + (fy * height) / zoom;
  return { zoom: next, pan: { x: px - (fx * VIEW_WIDTH) / next, y: py - (fy * height) / next } };
}

const nameKey = (name: string): string => name.trim().toLowerCase();

/** One device per name (trimmed, case-insensitive), the latest connection winning, oldest first. */
export function uniqueDevices(clients: readonly MeshClient[]): MeshClient[] {
  const byName = new Map<string, MeshClient>();
  for (const client of clients) {
    const key = nameKey(client.name ?? "");
    const held = byName.get(key);
    if (!held || String(client.connected_at) > String(held.connected_at)) byName.set(key, client);
  }
  return [...byName.values()].sort((a, b) => String(a.connected_at).localeCompare(String(b.connected_at)));
}

/** Device i of n on a circle around the centre, starting at the top, in drawing units. */
export function devicePosition(i: number, n: number, width: number, height: number): Point {
  const r = 0.32 * Math.min(width, height);
  const a = (i / Math.max(n, 1)) * 2 * Math.PI - Math.PI / 2;
  return { x: width / 2 + r * Math.cos(a), y: height / 2 + r * Math.sin(a) };
}

/** A device's role: its roster member's (same name, case-insensitive), its own, or "responder". */
export function deviceRole(device: MeshClient, roster: readonly { name: string; role: string }[]): string {
  const key = nameKey(device.name ?? "");
  const member = roster.find((m) => nameKey(m.name ?? "") === key);
  return member?.role || device.role || "responder";
}

export const initials = (name: string): string =>
  name
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((word) => [...word][0]!.toUpperCase())
    .join("");

const PRIORITY_COLOURS: Readonly<Record<string, string>> = { T1: "#e74c3c", T2: "#f0a500", T3: "#3fb950", T4: "#8b949e" };
export const bedColour = (priority: string): string => PRIORITY_COLOURS[priority] ?? "#3498db";

/** The patient in a bed: its own ward's id and the room, so a room name reused elsewhere stays free. */
export function bedOccupant<P extends { wardId?: string; roomNumber?: string }>(patients: readonly P[], wardId: string, room: string): P | undefined {
  return patients.find((p) => p.wardId === wardId && p.roomNumber === room);
}

/** Stored key of a connector, and of the nodes in the sub-views. */
export const keys = {
  homeConnector: (id: string) => `home-${id}`,
  bedConnector: (wardId: string, bed: number) => `ward-${wardId}-bed-${bed}`,
  itemConnector: (locationId: string, itemId: string) => `inv-${locationId}-${itemId}`,
  bed: (wardId: string, bed: number) => `wb-${wardId}-${bed}`,
  item: (locationId: string, itemId: string) => `iv-${locationId}-${itemId}`,
  meshOverlay: "__mesh__",
} as const;
