// The site map's state and its calls: the stored layout and its quiet-moment saves, the
// wards, stock and patients it draws, the chosen view, zoom and pan, and the edits a drag or a
// menu makes; the map only draws them.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { getInventory, getInventoryLocations, listPatients, listWards, translateText } from "../bridge";
import type { InventoryItem, InventoryLocation, MeshClient, PatientSummary, WardConfig } from "../bridge";
import { useLanguage } from "../i18n";
import {
  keys,
  OVERLAY_MIN_HEIGHT,
  OVERLAY_MIN_WIDTH,
  pointerToPercent,
  uniqueDevices,
  VIEW_WIDTH,
  viewHeight,
  zoomAt,
  type MapOverlay,
  type MapPivot,
  type Point,
  type SiteLayout,
} from "./geometry";
import { initialLayout, loadLayout, onSitemapConflict, scheduleSitemapSave, sitemapLoadFailure } from "./layoutStore";

export type SiteMapView = "site" | "mesh" | "ward" | "inventory";
export const DATA_POLL_MS = 3000;

export interface SiteMapProps {
  isLeader: boolean;
  clients: readonly MeshClient[];
  roster: readonly { name: string; role: string }[];
  leaderName: string;
  onClose: () => void;
  view?: SiteMapView;
  onViewChange?: (view: SiteMapView) => void;
}

type Drag =
  | { kind: "node"; key: string }
  | { kind: "pivot"; connector: string; id: string }
  | { kind: "pan"; x: number; y: number; pan: Point }
  | { kind: "overlay"; dx: number; dy: number }
  | { kind: "resize" };

interface MapData {
  wards: WardConfig[];
  locations: InventoryLocation[];
  items: InventoryItem[];
  patients: PatientSummary[];
}

const EMPTY_DATA: MapData = { wards: [], locations: [], items: [], patients: [] };
const OUT_OF_CARE = new Set(["transferred", "discharged"]);

export function useSiteMap({ isLeader, clients, onClose, view: viewProp, onViewChange }: SiteMapProps) {
  const { t, lang } = useLanguage();
  const [layout, setLayout] = useState<SiteLayout>(initialLayout);
  const [ownView, setOwnView] = useState<SiteMapView>(viewProp ?? "site");
  const view = viewProp ?? ownView;
  const [wardId, setWardId] = useState("");
  const [locationId, setLocationId] = useState("");
  const [selected, setSelected] = useState("");
  const [menu, setMenu] = useState<{ connector: string; id: string } | null>(null);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState<Point>({ x: 0, y: 0 });
  const [editing, setEditing] = useState(false);
  const [data, setData] = useState<MapData>(EMPTY_DATA);
  const [openPatient, setOpenPatient] = useState<PatientSummary | null>(null);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [height, setHeight] = useState(600);
  const svgRef = useRef<SVGSVGElement | null>(null);
  const boxRef = useRef<HTMLDivElement | null>(null);
  const fileRef = useRef<HTMLInputElement | null>(null);
  const drag = useRef<Drag | null>(null);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const asked = useRef(new Set<string>());

  const setView = useCallback(
    (next: SiteMapView) => {
      setOwnView(next);
      onViewChange?.(next);
    },
    [onViewChange],
  );

  const change = useCallback((edit: (current: SiteLayout) => SiteLayout) => {
    const next = edit(layoutRef.current);
    layoutRef.current = next;
    setLayout(next);
    scheduleSitemapSave(next);
  }, []);

  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const load = (afterConflict: boolean) =>
      void loadLayout().then((stored) => {
        if (!live) return;
        const failure = sitemapLoadFailure();
        if (failure !== null) {
          setNotice("Site map unavailable: " + failure);
        } else if (afterConflict) {
          setNotice("The site map was changed on another device and has been reloaded; make your last change again.");
        }
        if (stored) {
          layoutRef.current = stored;
          setLayout(stored);
        }
      });
    load(false);
    onSitemapConflict(() => load(true));
    return () => {
      live = false;
      onSitemapConflict(null);
    };
  }, []);

  useEffect(() => {
    let live = true;
    const refresh = () => {
      void Promise.allSettled([listWards(), getInventoryLocations(), getInventory(), listPatients()]).then(([w, l, i, p]) => {
        if (!live) return;
        setData((current) => ({
          wards: w.status === "fulfilled" && Array.isArray(w.value) ? w.value : current.wards,
          locations: l.status === "fulfilled" && Array.isArray(l.value) ? l.value : current.locations,
          items: i.status === "fulfilled" && Array.isArray(i.value) ? i.value : current.items,
          patients: p.status === "fulfilled" && Array.isArray(p.value) ? p.value.filter((s) => !OUT_OF_CARE.has(s.status)) : current.patients,
        }));
      });
    };
    refresh();
    const timer = setInterval(refresh, DATA_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const measure = () => setHeight(viewHeight(box.clientWidth, box.clientHeight));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, []);

  // Notes are typed in English; other languages see them translated once per pivot and language.
  useEffect(() => {
    if (lang === "en") return;
    for (const list of Object.values(layout.pivots ?? {})) {
      for (const pivot of list) {
        const ask = `${pivot.id}|${lang}|${pivot.note ?? ""}`;
        if (!pivot.note || asked.current.has(ask)) continue;
        asked.current.add(ask);
        translateText(pivot.note, "en", lang).then(
          (answer) => answer.translated && setNotes((n) => ({ ...n, [ask]: answer.translated! })),
          () => {},
        );
      }
    }
  }, [layout.pivots, lang]);

  const noteText = (pivot: MapPivot) => (pivot.note ? (lang === "en" ? pivot.note : (notes[`${pivot.id}|${lang}|${pivot.note}`] ?? pivot.note)) : "");

  const overlayKey = view === "site" ? null : view === "mesh" ? keys.meshOverlay : view === "ward" ? wardId : locationId;
  const overlay = overlayKey === null ? layout.overlay : layout.viewOverlays?.[overlayKey];
  const setOverlay = (next: MapOverlay | undefined) =>
    change((current) => {
      if (overlayKey === null) {
        const { overlay: _old, ...rest } = current;
        return next ? { ...rest, overlay: next } : rest;
      }
      const others = { ...(current.viewOverlays ?? {}) };
      if (next) others[overlayKey] = next;
      else delete others[overlayKey];
      return { ...current, viewOverlays: others };
    });

  const closeMenus = useCallback(() => {
    setMenu(null);
    setSelected("");
  }, []);

  const backToSite = useCallback(() => {
    closeMenus();
    setZoom(1);
    setPan({ x: 0, y: 0 });
    setView("site");
  }, [closeMenus, setView]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || openPatient) return;
      if (menu) setMenu(null);
      else if (selected) setSelected("");
      else if (view !== "site") backToSite();
      else onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu, selected, view, backToSite, onClose, openPatient]);

  const toView = (clientX: number, clientY: number): Point => {
    const rect = svgRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0 || rect.height === 0) return { x: pan.x, y: pan.y };
    return {
      x: pan.x + ((clientX - rect.left) / rect.width) * (VIEW_WIDTH / zoom),
      y: pan.y + ((clientY - rect.top) / rect.height) * (height / zoom),
    };
  };

  // A touchpad sends several wheel events before the next render: each step starts from the
  // one before it, not from the last rendered zoom and pan.
  const zoomPan = useRef({ zoom, pan });
  zoomPan.current = { zoom, pan };
  useEffect(() => {
    const svg = svgRef.current;
    if (!svg) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const rect = svg.getBoundingClientRect();
      const fx = rect.width ? (event.clientX - rect.left) / rect.width : 0.5;
      const fy = rect.height ? (event.clientY - rect.top) / rect.height : 0.5;
      const next = zoomAt(zoomPan.current.zoom, zoomPan.current.pan, event.deltaY < 0 ? 1.15 : 1 / 1.15, fx, fy, height);
      zoomPan.current = next;
      setZoom(next.zoom);
      setPan(next.pan);
    };
    svg.addEventListener("wheel", onWheel, { passive: false });
    return () => svg.removeEventListener("wheel", onWheel);
  }, [height]);

  const startDrag = (next: Drag) => (event: ReactPointerEvent) => {
    if (!isLeader) return;
    event.stopPropagation();
    drag.current = next;
  };

  const onPointerDown = (event: ReactPointerEvent<SVGSVGElement>) => {
    if (event.button === 1 || event.button === 2 || (event.button === 0 && event.ctrlKey)) {
      event.preventDefault();
      drag.current = { kind: "pan", x: event.clientX, y: event.clientY, pan };
    }
  };

  const onPointerMove = (event: ReactPointerEvent<SVGSVGElement>) => {
    const current = drag.current;
    if (!current) return;
    if (current.kind === "pan") {
      const rect = svgRef.current?.getBoundingClientRect();
      const scale = rect && rect.width ? VIEW_WIDTH / zoom / rect.width : 1;
      setPan({ x: current.pan.x - (event.clientX - current.x) * scale, y: current.pan.y - (event.clientY - current.y) * scale });
      return;
    }
    const point = toView(event.clientX, event.clientY);
    if (current.kind === "overlay" || current.kind === "resize") {
      if (!overlay) return;
      setOverlay(
        current.kind === "overlay"
          ? { ...overlay, x: point.x - current.dx, y: point.y - current.dy }
          : { ...overlay, width: Math.max(OVERLAY_MIN_WIDTH, point.x - overlay.x), height: Math.max(OVERLAY_MIN_HEIGHT, point.y - overlay.y) },
      );
      return;
    }
    const percent = pointerToPercent(point, height);
    if (current.kind === "node") {
      change((l) => ({ ...l, positions: { ...(l.positions ?? {}), [current.key]: percent } }));
    } else {
      change((l) => ({
        ...l,
        pivots: { ...(l.pivots ?? {}), [current.connector]: (l.pivots?.[current.connector] ?? []).map((p) => (p.id === current.id ? { ...p, ...percent } : p)) },
      }));
    }
  };

  const endDrag = () => {
    drag.current = null;
  };

  const editPivot = (connector: string, id: string, edit: (p: MapPivot) => MapPivot | null) =>
    change((l) => ({
      ...l,
      pivots: {
        ...(l.pivots ?? {}),
        [connector]: (l.pivots?.[connector] ?? []).flatMap((p) => {
          if (p.id !== id) return [p];
          const next = edit(p);
          return next ? [next] : [];
        }),
      },
    }));

  const position = (key: string, fallback: Point): Point => layout.positions?.[key] ?? fallback;

  const ward = data.wards.find((w) => w.id === wardId);
  const location = data.locations.find((l) => l.id === locationId);
  const devices = useMemo(() => uniqueDevices(clients), [clients]);

  return {
    t,
    layout,
    view,
    setWardId,
    setLocationId,
    selected,
    setSelected,
    menu,
    setMenu,
    zoom,
    setZoom,
    pan,
    setPan,
    editing,
    setEditing,
    data,
    openPatient,
    setOpenPatient,
    height,
    svgRef,
    boxRef,
    fileRef,
    setView,
    change,
    notice,
    setNotice,
    noteText,
    overlay,
    setOverlay,
    closeMenus,
    backToSite,
    toView,
    startDrag,
    onPointerDown,
    onPointerMove,
    endDrag,
    editPivot,
    position,
    ward,
    location,
    devices,
  };
}
