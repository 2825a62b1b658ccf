// The drawn plan of the site: command post, wards and stock locations with bendable connectors,
// the ward, location and device views, and a background image per view. Only the leader edits;
// every edit is saved to the conductor after a quiet moment (layoutStore). Its state and calls
// live in useSiteMap; this file only draws them.
import { type ReactNode } from "react";
import { HelpButton } from "../help/HelpButton";
import { PatientPanel } from "../record/PatientPanel";
import {
  bedColour,
  bedOccupant,
  clampZoom,
  COMMAND_POST,
  connectorPath,
  devicePosition,
  deviceRole,
  initials,
  insertPivot,
  JPEG_QUALITY,
  keys,
  newPivotId,
  NOTATIONS,
  NOTE_MAX,
  overlayPlacement,
  percentToView,
  bedRadius,
  PIVOT_STYLES,
  pivotHit,
  pointerToPercent,
  scaledImageSize,
  siteNodePosition,
  STATION,
  subViewPosition,
  VIEW_WIDTH,
  type PivotStyle,
  type Point,
} from "./geometry";
import { useSiteMap, type SiteMapProps } from "./useSiteMap";

export type { SiteMapProps, SiteMapView } from "./useSiteMap";

const C = {
  bg: "#0d1117",
  surface: "#161b22",
  border: "#30363d",
  text: "#e6edf3",
  muted: "#8b949e",
  faint: "#484f58",
  green: "#3fb950",
  amber: "#f0a500",
  red: "#e74c3c",
  blue: "#3498db",
  purple: "#9b59b6",
  orange: "#e67e22",
} as const;

const STYLE_LABELS: Readonly<Record<PivotStyle, [string, string]>> = {
  straight: ["sitemap.style_straight", "─ Straight"],
  "curve-left": ["sitemap.style_curve_left", "↰ Curve L"],
  "curve-right": ["sitemap.style_curve_right", "↱ Curve R"],
  dotted: ["sitemap.style_dotted", "··· Dotted"],
  ascending: ["sitemap.style_ascend", "↑ Ascend"],
  descending: ["sitemap.style_descend", "↓ Descend"],
};

/** Reads an image file and, when a side exceeds 2048 px, shrinks it to a JPEG. */
async function readImage(file: File): Promise<{ dataUrl: string; width: number; height: number }> {
  const original = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable image"));
    reader.readAsDataURL(file);
  });
  const image = await new Promise<HTMLImageElement>((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("unreadable image"));
    img.src = original;
  });
  const size = scaledImageSize(image.naturalWidth, image.naturalHeight);
  if (!size.scaled) return { dataUrl: original, width: size.width, height: size.height };
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.getContext("2d")?.drawImage(image, 0, 0, size.width, size.height);
  return { dataUrl: canvas.toDataURL("image/jpeg", JPEG_QUALITY), width: size.width, height: size.height };
}

export function SiteMap(props: SiteMapProps) {
  const { isLeader, roster, leaderName, onClose } = props;
  const {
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
  } = useSiteMap(props);


  // Called as a function, not mounted as a component: a component defined here would remount on every render.
  function connector(id: string, from: Point, to: Point, colour: string) {
    const pivots = layout.pivots?.[id] ?? [];
    const points = [from, ...pivots, to].map((p) => percentToView(p, height));
    return (
      <g key={"c-" + id}>
        {points.slice(1).map((end, k) => {
          const start = points[k]!;
          const style = k === 0 ? "straight" : pivots[k - 1]!.style;
          return (
            <g key={k}>
              <path
                d={connectorPath(start.x, start.y, end.x, end.y, style)}
                fill="none"
                stroke={colour}
                strokeOpacity={0.4}
                strokeWidth={style === "dotted" ? 1 : 2}
                {...(style === "dotted" ? { strokeDasharray: "4 4" } : {})}
              />
              {isLeader && (
                <line
                  data-segment={`${id}:${k}`}
                  x1={start.x}
                  y1={start.y}
                  x2={end.x}
                  y2={end.y}
                  stroke="transparent"
                  strokeWidth={20}
                  onClick={(event) => {
                    event.stopPropagation();
                    const hit = pivotHit(toView(event.clientX, event.clientY), start, end, zoom);
                    if (!hit) return;
                    change((l) => ({
                      ...l,
                      pivots: { ...(l.pivots ?? {}), [id]: insertPivot(l.pivots?.[id] ?? [], k, pointerToPercent(hit, height), newPivotId()) },
                    }));
                  }}
                />
              )}
            </g>
          );
        })}
        {pivots.map((pivot, k) => {
          const at = points[k + 1]!;
          const open = menu?.connector === id && menu.id === pivot.id;
          return (
            <g key={pivot.id} data-pivot={pivot.id}>
              <circle
                cx={at.x}
                cy={at.y}
                r={open ? 8 : 5}
                fill={colour}
                onPointerDown={startDrag({ kind: "pivot", connector: id, id: pivot.id })}
                onClick={(event) => {
                  event.stopPropagation();
                  setMenu(open ? null : { connector: id, id: pivot.id });
                }}
              />
              {pivot.notation && (
                <text x={at.x} y={at.y - 10} textAnchor="middle" fontSize={12} pointerEvents="none">
                  {pivot.notation}
                </text>
              )}
              {pivot.note && (
                <text x={at.x} y={at.y + 12 + 8} textAnchor="middle" fontSize={10} fill={C.muted} pointerEvents="none">
                  {noteText(pivot)}
                </text>
              )}
            </g>
          );
        })}
      </g>
    );
  }


  let title = t("sitemap.title_site", "Site Map");
  let helpKey = "help.sitemap.site";
  let body: ReactNode = null;
  let empty = "";

  if (view === "site") {
    const post = percentToView(COMMAND_POST, height);
    const quantity = (id: string) => data.items.filter((i) => i.locationId === id).reduce((sum, i) => sum + (Number(i.quantity) || 0), 0);
    if (data.wards.length === 0 && data.locations.length === 0) empty = t("sitemap.empty_site", "Create wards or inventory locations to see them here");
    body = (
      <>
        {data.wards.map((w, i) => (
          connector(keys.homeConnector(w.id), COMMAND_POST, position(w.id, siteNodePosition(i, data.wards.length, "ward")), C.green)
        ))}
        {data.locations.map((l, i) => (
          connector(keys.homeConnector(l.id), COMMAND_POST, position(l.id, siteNodePosition(i, data.locations.length, "location")), C.orange)
        ))}
        <g data-node="command-post">
          <path d={`M ${post.x - 30} ${post.y + 20} L ${post.x - 30} ${post.y - 10} L ${post.x} ${post.y - 35} L ${post.x + 30} ${post.y - 10} L ${post.x + 30} ${post.y + 20} Z`} fill={C.surface} stroke={C.amber} strokeWidth={2} />
          <text x={post.x} y={post.y + 8} textAnchor="middle" fill={C.text} fontSize={12}>
            {leaderName || "Command"}
          </text>
        </g>
        {data.wards.map((w, i) => {
          const at = percentToView(position(w.id, siteNodePosition(i, data.wards.length, "ward")), height);
          const chosen = selected === w.id;
          return (
            <g key={w.id} data-node={w.id} onClick={(e) => (e.stopPropagation(), setSelected(w.id), setMenu(null))}>
              <circle cx={at.x} cy={at.y} r={35} fill={C.surface} stroke={chosen ? C.green : C.border} strokeWidth={chosen ? 3 : 1} />
              <text x={at.x} y={at.y - 2} textAnchor="middle" fill={C.text} fontSize={12}>
                {w.name}
              </text>
              <text x={at.x} y={at.y + 14} textAnchor="middle" fill={C.muted} fontSize={10}>
                {t("sitemap.beds_count", "{n} beds").split("{n}").join(String(w.rooms?.length ?? 0))}
              </text>
              {chosen && isLeader && (
                <>
                  <text data-action="open" x={at.x - 14} y={at.y - 42} fontSize={16} style={{ cursor: "pointer" }} onClick={(e) => (e.stopPropagation(), closeMenus(), setWardId(w.id), setView("ward"))}>
                    🏥
                  </text>
                  <text data-action="move" x={at.x + 8} y={at.y - 42} fontSize={16} style={{ cursor: "move" }} onPointerDown={startDrag({ kind: "node", key: w.id })}>
                    ✥
                  </text>
                </>
              )}
            </g>
          );
        })}
        {data.locations.map((l, i) => {
          const at = percentToView(position(l.id, siteNodePosition(i, data.locations.length, "location")), height);
          const chosen = selected === l.id;
          return (
            <g key={l.id} data-node={l.id} onClick={(e) => (e.stopPropagation(), setSelected(l.id), setMenu(null))}>
              <circle cx={at.x} cy={at.y} r={30} fill={C.surface} stroke={chosen ? C.orange : C.border} strokeWidth={chosen ? 3 : 1} />
              <text x={at.x} y={at.y + 4} textAnchor="middle" fill={C.text} fontSize={11}>
                {l.name}
              </text>
              <circle cx={at.x + 24} cy={at.y - 24} r={11} fill={C.orange} />
              <text x={at.x + 24} y={at.y - 20} textAnchor="middle" fill="#fff" fontSize={10}>
                {quantity(l.id)}
              </text>
              {chosen && isLeader && (
                <>
                  <text data-action="open" x={at.x - 14} y={at.y - 38} fontSize={16} style={{ cursor: "pointer" }} onClick={(e) => (e.stopPropagation(), closeMenus(), setLocationId(l.id), setView("inventory"))}>
                    📦
                  </text>
                  <text data-action="move" x={at.x + 8} y={at.y - 38} fontSize={16} style={{ cursor: "move" }} onPointerDown={startDrag({ kind: "node", key: l.id })}>
                    ✥
                  </text>
                </>
              )}
            </g>
          );
        })}
      </>
    );
  } else if (view === "ward") {
    title = ward?.name || t("sitemap.ward", "Ward");
    helpKey = "help.sitemap.ward";
    if (!ward) empty = t("sitemap.ward_not_found", "Ward not found");
    else {
      const rooms = ward.rooms ?? [];
      const station = percentToView(STATION, height);
      const radius = bedRadius(rooms.length, height);
      body = (
        <>
          {rooms.map((_room, i) => (
            connector(keys.bedConnector(ward.id, i), STATION, position(keys.bed(ward.id, i), subViewPosition(i, rooms.length)), C.green)
          ))}
          {rooms.map((room, i) => {
            const key = keys.bed(ward.id, i);
            const at = percentToView(position(key, subViewPosition(i, rooms.length)), height);
            const patient = bedOccupant(data.patients, ward.id, room);
            const chosen = selected === key;
            return (
              <g key={key} data-bed={room} data-occupied={patient ? "yes" : "no"} onClick={(e) => (e.stopPropagation(), isLeader && setSelected(key), setMenu(null))}>
                <circle cx={at.x} cy={at.y} r={radius} fill={patient ? bedColour(patient.priority) : C.surface} stroke={chosen ? C.text : C.border} strokeWidth={chosen ? 2 : 1} />
                <text x={at.x} y={at.y + 4} textAnchor="middle" fill={C.text} fontSize={10}>
                  {room}
                </text>
                {patient && (
                  <text data-action="record" x={at.x + 14} y={at.y - 14} fontSize={12} style={{ cursor: "pointer" }} onClick={(e) => (e.stopPropagation(), setOpenPatient(patient))}>
                    📋
                  </text>
                )}
                {chosen && isLeader && (
                  <text data-action="move" x={at.x - 24} y={at.y - 14} fontSize={12} style={{ cursor: "move" }} onPointerDown={startDrag({ kind: "node", key })}>
                    ✥
                  </text>
                )}
              </g>
            );
          })}
          {/* the station is drawn last, so no bed ever covers its label */}
          <rect x={station.x - 40} y={station.y - 16} width={80} height={32} fill={C.surface} stroke={C.green} />
          <text x={station.x} y={station.y + 4} textAnchor="middle" fill={C.text} fontSize={11}>
            {ward.name}
          </text>
        </>
      );
    }
  } else if (view === "inventory") {
    title = location?.name || t("sitemap.inventory", "Inventory");
    helpKey = "help.sitemap.inventory";
    if (!location) empty = t("sitemap.location_not_found", "Location not found");
    else {
      const items = data.items.filter((i) => i.locationId === location.id);
      const station = percentToView(STATION, height);
      if (items.length === 0) empty = t("sitemap.no_items", "No items — add supplies in the Inventory tab");
      body = (
        <>
          {items.map((item, i) => (
            connector(keys.itemConnector(location.id, item.id), STATION, position(keys.item(location.id, item.id), subViewPosition(i, items.length)), C.orange)
          ))}
          <rect x={station.x - 40} y={station.y - 16} width={80} height={32} fill={C.surface} stroke={C.orange} />
          <text x={station.x} y={station.y + 4} textAnchor="middle" fill={C.text} fontSize={11}>
            {location.name}
          </text>
          {items.map((item, i) => {
            const key = keys.item(location.id, item.id);
            const at = percentToView(position(key, subViewPosition(i, items.length)), height);
            const low = Number(item.quantity) < Number(item.minThreshold);
            const chosen = selected === key;
            return (
              <g key={key} data-item={item.id} onClick={(e) => (e.stopPropagation(), isLeader && setSelected(key), setMenu(null))}>
                <circle cx={at.x} cy={at.y} r={18} fill={C.surface} stroke={low ? C.red : C.purple} strokeWidth={chosen ? 3 : 2} />
                <text x={at.x} y={at.y + 32} textAnchor="middle" fill={C.text} fontSize={10}>
                  {item.name}
                </text>
                <circle cx={at.x + 14} cy={at.y - 14} r={9} fill={low ? C.red : C.orange} />
                <text x={at.x + 14} y={at.y - 11} textAnchor="middle" fill="#fff" fontSize={9}>
                  {item.quantity}
                </text>
                {chosen && isLeader && (
                  <text data-action="move" x={at.x - 26} y={at.y - 14} fontSize={12} style={{ cursor: "move" }} onPointerDown={startDrag({ kind: "node", key })}>
                    ✥
                  </text>
                )}
              </g>
            );
          })}
        </>
      );
    }
  } else {
    title = t("sitemap.mesh_title", "Mesh Map");
    helpKey = "help.sitemap.mesh";
    const centre = { x: VIEW_WIDTH / 2, y: height / 2 };
    const placed = devices.map((d, i) => ({ device: d, at: devicePosition(i, devices.length, VIEW_WIDTH, height) }));
    if (devices.length === 0) empty = t("sitemap.no_clients", "No clients connected — use QR to onboard team members");
    // The spokes and the chain between neighbours are one path each: with a few hundred
    // devices, an element per line is most of the view's first layout.
    const spokes = placed.map(({ at }) => `M ${centre.x} ${centre.y} L ${at.x} ${at.y}`).join(" ");
    const chain = placed.map(({ at }, i) => `${i ? "L" : "M"} ${at.x} ${at.y}`).join(" ");
    body = (
      <>
        {placed.length > 0 && <path className="mesh-spokes" d={spokes} fill="none" stroke={C.faint} />}
        {placed.length > 1 && (
          <path className="mesh-link" d={chain} fill="none" stroke={C.blue} strokeDasharray="6 6" strokeOpacity={0.5}>
            <animate attributeName="stroke-opacity" values="0.5;0.15;0.5" dur="2s" repeatCount="indefinite" />
          </path>
        )}
        <g data-node="leader">
          <text x={centre.x} y={centre.y + 10} textAnchor="middle" fontSize={34} fill={C.amber}>
            ★
          </text>
          <text x={centre.x} y={centre.y + 32} textAnchor="middle" fill={C.text} fontSize={11}>
            {leaderName || "Leader"}
          </text>
        </g>
        {placed.map(({ device, at }) => {
          const role = deviceRole(device, roster);
          const medic = role === "medic";
          const words = device.name.trim().split(/\s+/);
          return (
            <g key={device.client_id} data-device={device.name} data-connected-at={device.connected_at}>
              <circle cx={at.x} cy={at.y} r={medic ? 22 : 18} fill={medic ? C.red : role === "responder" ? C.blue : C.purple} />
              {/* one text of three lines: a text element each tripled the view's first layout */}
              <text textAnchor="middle">
                <tspan x={at.x} y={at.y + 4} fill="#fff" fontSize={11}>
                  {initials(device.name)}
                </tspan>
                <tspan x={at.x} y={at.y + 36} fill={C.text} fontSize={10}>
                  {words[words.length - 1]}
                </tspan>
                <tspan x={at.x} y={at.y + 48} fill={C.muted} fontSize={9}>
                  {role}
                </tspan>
              </text>
            </g>
          );
        })}
      </>
    );
  }

  const menuPivot = menu ? layout.pivots?.[menu.connector]?.find((p) => p.id === menu.id) : undefined;
  const menuAt = menuPivot ? percentToView(menuPivot, height) : null;
  const styleLabel = (style: PivotStyle) => (view === "inventory" ? STYLE_LABELS[style][1] : t(STYLE_LABELS[style][0], STYLE_LABELS[style][1]));
  const zoomBy = (factor: number) => setZoom((z) => clampZoom(z * factor));

  return (
    <div className="sitemap" style={{ background: C.bg, color: C.text, border: `1px solid ${C.border}`, borderRadius: 8 }}>
      <div className="sitemap-bar" style={{ display: "flex", gap: 8, alignItems: "center", padding: 8, flexWrap: "wrap" }}>
        <span aria-hidden="true">🗺</span>
        {(view === "ward" || view === "inventory") && (
          <button type="button" onClick={backToSite}>
            {t("sitemap.back_site", "← Site")}
          </button>
        )}
        <strong className="sitemap-title">{title}</strong>
        {isLeader &&
          (overlay ? (
            <button type="button" aria-pressed={editing} onClick={() => setEditing((e) => !e)}>
              {t("sitemap.overlay", "Overlay")}
            </button>
          ) : (
            <button type="button" onClick={() => fileRef.current?.click()}>
              {t("sitemap.upload_map", "Upload Map")}
            </button>
          ))}
        <input
          ref={fileRef}
          type="file"
          accept="image/*"
          hidden
          data-testid="sitemap-image"
          onChange={(event) => {
            const input = event.currentTarget;
            const file = input.files?.[0];
            if (!file) return;
            readImage(file).then(
              (image) => {
                setOverlay(overlayPlacement(image.dataUrl, image.width, image.height, height));
                setEditing(true);
              },
              () => {},
            );
            input.value = "";
          }}
        />
        <span style={{ marginLeft: "auto", display: "flex", gap: 4, alignItems: "center" }}>
          <button type="button" onClick={() => zoomBy(1 / 1.3)}>
            −
          </button>
          <span className="sitemap-zoom">{Math.round(zoom * 100)}%</span>
          <button type="button" onClick={() => zoomBy(1.3)}>
            +
          </button>
          <button type="button" onClick={() => (setZoom(1), setPan({ x: 0, y: 0 }))}>
            {t("sitemap.reset", "Reset")}
          </button>
          <HelpButton helpKey={helpKey} />
          <button type="button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </span>
      </div>
      {notice !== null && (
        <div className="sitemap-notice" role="alert" style={{ padding: "4px 8px", color: C.text, borderBottom: `1px solid ${C.border}` }}>
          {notice}{" "}
          <button type="button" onClick={() => setNotice(null)}>
            OK
          </button>
        </div>
      )}
      {isLeader && editing && overlay && (
        <div className="sitemap-overlay-bar" style={{ display: "flex", gap: 8, alignItems: "center", padding: "4px 8px", flexWrap: "wrap" }}>
          <label>
            {Math.round(overlay.opacity * 100)}%
            <input type="range" min={0} max={100} value={Math.round(overlay.opacity * 100)} onChange={(e) => setOverlay({ ...overlay, opacity: Number(e.target.value) / 100 })} />
          </label>
          <label>
            {overlay.rotation}°
            <input type="range" min={-180} max={180} value={overlay.rotation} onChange={(e) => setOverlay({ ...overlay, rotation: Number(e.target.value) })} />
          </label>
          {[0, 90, 180, 270].map((deg) => (
            <button key={deg} type="button" onClick={() => setOverlay({ ...overlay, rotation: deg > 180 ? deg - 360 : deg })}>
              {deg}°
            </button>
          ))}
          <button type="button" onClick={() => fileRef.current?.click()}>
            {t("sitemap.replace_overlay", "Replace")}
          </button>
          <button type="button" onClick={() => (setOverlay(undefined), setEditing(false))}>
            {t("sitemap.remove_overlay", "Remove")}
          </button>
        </div>
      )}
      <div ref={boxRef} style={{ position: "relative", height: "60vh", minHeight: 400, overflow: "hidden" }}>
        <svg
          ref={svgRef}
          width="100%"
          height="100%"
          viewBox={`${pan.x} ${pan.y} ${VIEW_WIDTH / zoom} ${height / zoom}`}
          // no text selection while dragging: near an edge it would scroll the page under the pointer
          style={{ display: "block", touchAction: "none", userSelect: "none" }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={endDrag}
          onPointerLeave={endDrag}
          onContextMenu={(e) => e.preventDefault()}
          onClick={closeMenus}
        >
          {overlay && (
            <g transform={`rotate(${overlay.rotation} ${overlay.x + overlay.width / 2} ${overlay.y + overlay.height / 2})`}>
              <image
                href={overlay.dataUrl}
                x={overlay.x}
                y={overlay.y}
                width={overlay.width}
                height={overlay.height}
                opacity={overlay.opacity}
                preserveAspectRatio="none"
                pointerEvents={editing && isLeader ? "all" : "none"}
                onPointerDown={(e) => {
                  if (!editing || !isLeader) return;
                  const p = toView(e.clientX, e.clientY);
                  startDrag({ kind: "overlay", dx: p.x - overlay.x, dy: p.y - overlay.y })(e);
                }}
              />
              {editing && isLeader && (
                <>
                  <rect x={overlay.x} y={overlay.y} width={overlay.width} height={overlay.height} fill="none" stroke={C.amber} strokeDasharray="6 4" pointerEvents="none" />
                  <rect x={overlay.x + overlay.width - 12} y={overlay.y + overlay.height - 12} width={12} height={12} fill={C.amber} style={{ cursor: "nwse-resize" }} onPointerDown={startDrag({ kind: "resize" })} />
                </>
              )}
            </g>
          )}
          {body}
        </svg>
        {empty && (
          <p className="sitemap-empty" style={{ position: "absolute", top: "45%", width: "100%", textAlign: "center", color: C.muted, pointerEvents: "none" }}>
            {empty}
          </p>
        )}
        {menu && menuPivot && menuAt && (
          <div
            className="sitemap-pivot-menu"
            role="menu"
            onClick={(e) => e.stopPropagation()}
            style={{
              position: "absolute",
              left: `${(((menuAt.x - pan.x) * zoom) / VIEW_WIDTH) * 100}%`,
              top: `${(((menuAt.y - pan.y) * zoom) / height) * 100}%`,
              transform: "translate(12px, -50%)",
              background: C.surface,
              border: `1px solid ${C.border}`,
              borderRadius: 6,
              padding: 6,
              display: "flex",
              flexDirection: "column",
              gap: 4,
              zIndex: 2,
            }}
          >
            {PIVOT_STYLES.map((style) => (
              <button
                key={style}
                type="button"
                aria-pressed={menuPivot.style === style}
                style={{ background: menuPivot.style === style ? C.green : undefined }}
                onClick={() => (editPivot(menu.connector, menu.id, (p) => ({ ...p, style })), setMenu(null))}
              >
                {styleLabel(style)}
              </button>
            ))}
            <span>{t("sitemap.notation", "Notation")}</span>
            <span style={{ display: "flex", flexWrap: "wrap", gap: 2 }}>
              {NOTATIONS.map((mark) => (
                <button
                  key={mark}
                  type="button"
                  aria-pressed={menuPivot.notation === mark}
                  onClick={() =>
                    editPivot(menu.connector, menu.id, (p) => {
                      if (p.notation === mark) {
                        const { notation: _n, ...rest } = p;
                        return rest;
                      }
                      return { ...p, notation: mark };
                    })
                  }
                >
                  {mark}
                </button>
              ))}
            </span>
            <input
              value={menuPivot.note ?? ""}
              maxLength={NOTE_MAX}
              placeholder={t("sitemap.note_placeholder", "Note...")}
              onChange={(e) => {
                const note = e.target.value.slice(0, NOTE_MAX);
                editPivot(menu.connector, menu.id, (p) => {
                  const { note: _old, ...rest } = p;
                  return note ? { ...rest, note } : rest;
                });
              }}
            />
            <button type="button" onClick={() => (editPivot(menu.connector, menu.id, () => null), setMenu(null))}>
              {t("sitemap.remove_pivot", "✕ Remove")}
            </button>
          </div>
        )}
        {view === "mesh" && (
          <div className="sitemap-legend" style={{ position: "absolute", right: 8, bottom: 8, background: C.surface, border: `1px solid ${C.border}`, padding: 6, fontSize: 12 }}>
            <strong>Network Status</strong>
            <div style={{ color: C.amber }}>★ Leader</div>
            <div style={{ color: C.red }}>● Medic</div>
            <div style={{ color: C.blue }}>● Responder</div>
          </div>
        )}
      </div>
      {openPatient && (
        <PatientPanel summary={openPatient} wards={data.wards} activeWardId={openPatient.wardId} allPatients={data.patients} viewMode="organization" onClose={() => setOpenPatient(null)} />
      )}
    </div>
  );
}
