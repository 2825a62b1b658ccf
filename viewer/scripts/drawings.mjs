// The front end's own pictures: the product mark, the icons, the header logos, the brand
// images and the stand-in pictures of the reference content. Each is a list of flat shapes
// that becomes SVG text or, through the small rasteriser below, a PNG or ICO file. Nothing
// here reads a font or the system: the same shapes give the same bytes on every machine, so
// the rasters can be made at build time and the build stays reproducible.
import { deflateSync } from "node:zlib";

// ---- shapes: {rect x y w h r}, {circle cx cy r}, {polygon points}, each with fill and opacity

const rect = (x, y, w, h, fill, { r = 0, opacity = 1 } = {}) => ({ kind: "rect", x, y, w, h, r, fill, opacity });
const circle = (cx, cy, r, fill, { opacity = 1 } = {}) => ({ kind: "circle", cx, cy, r, fill, opacity });
const polygon = (points, fill, { opacity = 1 } = {}) => ({ kind: "polygon", points, fill, opacity });

export const DARK = "#0d1117";
export const GREEN = "#3fb950";

// 5 x 7 capitals and digits, one string of five cells per row.
const GLYPHS = {
  A: ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
  B: ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
  C: ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
  D: ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
  E: ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
  F: ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
  G: ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
  H: ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
  I: ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
  J: ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
  K: ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
  L: ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
  M: ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
  N: ["10001", "10001", "11001", "10101", "10011", "10001", "10001"],
  O: ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
  P: ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
  Q: ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
  R: ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
  S: ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
  T: ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
  U: ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
  V: ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
  W: ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
  X: ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
  Y: ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
  Z: ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
  0: ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
  1: ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
  2: ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
  3: ["11111", "00010", "00100", "00010", "00001", "10001", "01110"],
  4: ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
  5: ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
  6: ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
  7: ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
  8: ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
  9: ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
  "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
};

/** Block letters: one square per lit cell, `cell` units wide, the text's left top at (x, y). */
export function blockText(text, x, y, cell, fill) {
  const shapes = [];
  [...text.toUpperCase()].forEach((char, index) => {
    const glyph = GLYPHS[char];
    if (!glyph) throw new Error(`drawings: no glyph for "${char}"`);
    glyph.forEach((row, rowIndex) => {
      [...row].forEach((lit, column) => {
        if (lit === "1") shapes.push(rect(x + (index * 6 + column) * cell, y + rowIndex * cell, cell, cell, fill));
      });
    });
  });
  return shapes;
}
export const blockTextWidth = (text, cell) => (text.length * 6 - 1) * cell;

/** The product mark in a square of `size` units at (x, y): triangle, cross and dot. */
export function mark(x, y, size, fill = GREEN) {
  const u = size / 512;
  const at = (px, py) => [x + px * u, y + py * u];
  return [
    polygon([at(256, 64), at(326, 170), at(186, 170)], fill, { opacity: 0.8 }),
    rect(x + 222 * u, y + 190 * u, 68 * u, 224 * u, fill, { r: 16 * u }),
    rect(x + 144 * u, y + 268 * u, 224 * u, 68 * u, fill, { r: 16 * u }),
    circle(x + 256 * u, y + 458 * u, 28 * u, fill, { opacity: 0.6 }),
  ];
}

/** The scalable icon: dark rounded square with the mark. */
export function icon(size) {
  return { width: size, height: size, shapes: [rect(0, 0, size, size, DARK, { r: size === 512 ? 64 : size === 192 ? 32 : size / 8 }), ...mark(0, 0, size)] };
}

/** A header logo: the mark and a word (the language code, or the product's name). */
export function logo(word) {
  const height = 64;
  const cell = 5;
  const width = 64 + 12 + blockTextWidth(word, cell) + 16;
  return {
    width,
    height,
    shapes: [
      rect(0, 0, width, height, DARK, { r: 12 }),
      ...mark(4, 4, 56),
      ...blockText(word, 76, (height - 7 * cell) / 2, cell, "#e6edf3"),
    ],
  };
}

/** The product's brand image. */
export function brandLogo() {
  return icon(256);
}

/** A picture of a reference step that says only which step it stands in for. */
export function stepPicture(number) {
  const width = 320;
  const height = 200;
  const dots = [];
  for (let y = 10; y < height; y += 20) {
    for (let x = 10; x < width; x += 20) dots.push(circle(x, y, 3, "#30363d"));
  }
  const label = String(number);
  const cell = 14;
  return {
    width,
    height,
    shapes: [
      rect(0, 0, width, height, "#161b22"),
      ...dots,
      rect(110, 40, 100, 120, DARK, { r: 10 }),
      ...blockText(label, (width - blockTextWidth(label, cell)) / 2, (height - 7 * cell) / 2, cell, "#8b949e"),
    ],
  };
}

/**
 * The pictures of the model packs: abstract badges, one colour and figure each. nllb and
 * whisper are PNG and made at build time; gemma, kokoro and medgemma ship as JPEG, converted
 * once from these drawings (`ffmpeg -bitexact`) and kept under standins/assets/models/.
 */
export const MODEL_PICTURES = {
  gemma: () => badge("#58a6ff", [polygon([[64, 24], [100, 56], [64, 104], [28, 56]], "#e6edf3", { opacity: 0.9 })]),
  medgemma: () =>
    badge("#3fb950", [
      polygon([[64, 24], [100, 56], [64, 104], [28, 56]], "#e6edf3", { opacity: 0.9 }),
      rect(58, 44, 12, 36, "#3fb950", { r: 2 }),
      rect(46, 56, 36, 12, "#3fb950", { r: 2 }),
    ]),
  kokoro: () =>
    badge("#e84393", [circle(50, 56, 18, "#e6edf3"), circle(78, 56, 18, "#e6edf3"), polygon([[34, 64], [94, 64], [64, 100]], "#e6edf3")]),
  nllb: () =>
    badge("#d7a84b", [
      rect(20, 28, 56, 36, "#e6edf3", { r: 8 }),
      polygon([[30, 62], [44, 62], [30, 76]], "#e6edf3"),
      rect(52, 58, 56, 36, "#e6edf3", { r: 8, opacity: 0.7 }),
      polygon([[98, 92], [84, 92], [98, 106]], "#e6edf3", { opacity: 0.7 }),
    ]),
  whisper: () => badge("#9b59b6", [20, 36, 52, 68, 84, 100].map((x, i) => rect(x, 64 - [10, 22, 34, 28, 18, 8][i], 8, 2 * [10, 22, 34, 28, 18, 8][i], "#e6edf3", { r: 4 }))),
};
function badge(colour, figure) {
  return { width: 128, height: 128, shapes: [rect(0, 0, 128, 128, DARK, { r: 20 }), circle(64, 64, 52, colour, { opacity: 0.35 }), ...figure] };
}

// ---- SVG

const num = (value) => String(Math.round(value * 100) / 100);
const opacity = (shape) => (shape.opacity === 1 ? "" : ` fill-opacity="${num(shape.opacity)}"`);

export function svg(drawing) {
  const body = drawing.shapes.map((shape) => {
    if (shape.kind === "rect") {
      const corner = shape.r ? ` rx="${num(shape.r)}"` : "";
      return `<rect x="${num(shape.x)}" y="${num(shape.y)}" width="${num(shape.w)}" height="${num(shape.h)}"${corner} fill="${shape.fill}"${opacity(shape)}/>`;
    }
    if (shape.kind === "circle") return `<circle cx="${num(shape.cx)}" cy="${num(shape.cy)}" r="${num(shape.r)}" fill="${shape.fill}"${opacity(shape)}/>`;
    const points = shape.points.map(([x, y]) => `${num(x)},${num(y)}`).join(" ");
    return `<polygon points="${points}" fill="${shape.fill}"${opacity(shape)}/>`;
  });
  const { width, height } = drawing;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">\n` +
    body.map((line) => `  ${line}\n`).join("") +
    "</svg>\n"
  );
}

// ---- rasteriser: 4 x 4 samples a pixel, shapes painted in order over a transparent canvas

const SAMPLES = 4;

function inside(shape, x, y) {
  if (shape.kind === "circle") return (x - shape.cx) ** 2 + (y - shape.cy) ** 2 <= shape.r ** 2;
  if (shape.kind === "rect") {
    if (x < shape.x || y < shape.y || x > shape.x + shape.w || y > shape.y + shape.h) return false;
    const r = Math.min(shape.r, shape.w / 2, shape.h / 2);
    if (r <= 0) return true;
    const cx = Math.min(Math.max(x, shape.x + r), shape.x + shape.w - r);
    const cy = Math.min(Math.max(y, shape.y + r), shape.y + shape.h - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  }
  let hit = false;
  const points = shape.points;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const xi = points[i][0];
    const yi = points[i][1];
    const xj = points[j][0];
    const yj = points[j][1];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

function bounds(shape) {
  if (shape.kind === "circle") return [shape.cx - shape.r, shape.cy - shape.r, shape.cx + shape.r, shape.cy + shape.r];
  if (shape.kind === "rect") return [shape.x, shape.y, shape.x + shape.w, shape.y + shape.h];
  const xs = shape.points.map((p) => p[0]);
  const ys = shape.points.map((p) => p[1]);
  return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
}

const channels = (hex) => [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));

/** RGBA pixels (straight alpha) of the drawing at `scale` pixels a unit. */
export function rasterize(drawing, scale = 1) {
  const width = Math.round(drawing.width * scale);
  const height = Math.round(drawing.height * scale);
  const pixels = new Float64Array(width * height * 4);
  for (const shape of drawing.shapes) {
    const [r, g, b] = channels(shape.fill);
    const [x0, y0, x1, y1] = bounds(shape);
    const left = Math.max(0, Math.floor(x0 * scale));
    const top = Math.max(0, Math.floor(y0 * scale));
    const right = Math.min(width, Math.ceil(x1 * scale));
    const bottom = Math.min(height, Math.ceil(y1 * scale));
    for (let py = top; py < bottom; py++) {
      for (let px = left; px < right; px++) {
        let hits = 0;
        for (let sy = 0; sy < SAMPLES; sy++) {
          for (let sx = 0; sx < SAMPLES; sx++) {
            if (inside(shape, (px + (sx + 0.5) / SAMPLES) / scale, (py + (sy + 0.5) / SAMPLES) / scale)) hits++;
          }
        }
        if (!hits) continue;
        const alpha = (hits / (SAMPLES * SAMPLES)) * shape.opacity;
        const at = (py * width + px) * 4;
        const below = pixels[at + 3];
        const out = alpha + below * (1 - alpha);
        pixels[at] = (r * alpha + pixels[at] * below * (1 - alpha)) / out;
        pixels[at + 1] = (g * alpha + pixels[at + 1] * below * (1 - alpha)) / out;
        pixels[at + 2] = (b * alpha + pixels[at + 2] * below * (1 - alpha)) / out;
        pixels[at + 3] = out;
      }
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < rgba.length; i++) rgba[i] = Math.round((i % 4 === 3 ? pixels[i] * 255 : pixels[i]) || 0);
  return { width, height, rgba };
}

// ---- PNG and ICO

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

/** An 8-bit RGBA PNG, each row filtered with Sub. */
export function png({ width, height, rgba }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    const out = y * (width * 4 + 1);
    rows[out] = 1;
    for (let i = 0; i < width * 4; i++) {
      const value = rgba[y * width * 4 + i];
      rows[out + 1 + i] = (value - (i >= 4 ? rgba[y * width * 4 + i - 4] : 0)) & 0xff;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** A Windows icon of 32-bit bitmaps (bottom-up BGRA rows and a 1-bit mask), one per image. */
export function ico(images) {
  const entries = [];
  const bodies = [];
  let offset = 6 + 16 * images.length;
  for (const { width, height, rgba } of images) {
    const maskRow = Math.ceil(width / 32) * 4;
    const body = Buffer.alloc(40 + width * height * 4 + maskRow * height);
    body.writeUInt32LE(40, 0);
    body.writeInt32LE(width, 4);
    body.writeInt32LE(height * 2, 8);
    body.writeUInt16LE(1, 12);
    body.writeUInt16LE(32, 14);
    body.writeUInt32LE(width * height * 4 + maskRow * height, 20);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const from = ((height - 1 - y) * width + x) * 4;
        const to = 40 + (y * width + x) * 4;
        body.set([rgba[from + 2], rgba[from + 1], rgba[from], rgba[from + 3]], to);
        if (rgba[from + 3] === 0) {
          const maskAt = 40 + width * height * 4 + y * maskRow + (x >> 3);
          body[maskAt] |= 0x80 >> (x & 7);
        }
      }
    }
    const entry = Buffer.alloc(16);
    entry.set([width & 0xff, height & 0xff, 0, 0], 0);
    entry.writeUInt16LE(1, 4);
    entry.writeUInt16LE(32, 6);
    entry.writeUInt32LE(body.length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += body.length;
    entries.push(entry);
    bodies.push(body);
  }
  const header = Buffer.alloc(6);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  return Buffer.concat([header, ...entries, ...bodies]);
}

/** The raster files the build makes, keyed by their path in the output. */
export function rasterFiles(codes) {
  const files = new Map();
  for (const code of codes) files.set(`logos/${code}.png`, png(rasterize(logo(code))));
  files.set("logos/kivo.png", png(rasterize(logo("KIVO"))));
  files.set("brand-logo.png", png(rasterize(brandLogo())));
  files.set("Icon.ico", ico([16, 32, 48].map((size) => rasterize(icon(size), 1))));
  for (let step = 1; step <= 6; step++) {
    files.set(`data/procedures/needle-decompression/images/step-${step}.png`, png(rasterize(stepPicture(step))));
  }
  for (const name of ["nllb", "whisper"]) files.set(`assets/models/${name}.png`, png(rasterize(MODEL_PICTURES[name]())));
  return files;
}
