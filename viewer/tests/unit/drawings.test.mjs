// @vitest-environment node
// The rasteriser and the PNG and ICO writers behind the logos, icons and stand-in pictures,
// read back with zlib rather than with the code under test.
import { crc32 as zlibCrc32, inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { blockText, crc32, ico, png, rasterize, svg } from "../../scripts/drawings.mjs";

const image = (width, height, shapes) => ({ width, height, shapes });
const rect = (x, y, w, h, fill, opacity = 1, r = 0) => ({ kind: "rect", x, y, w, h, r, fill, opacity });

// [type, data] of every chunk, each CRC checked against zlib's
function chunks(bytes) {
  expect([...bytes.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const found = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.subarray(at + 4, at + 8).toString("latin1");
    const data = bytes.subarray(at + 8, at + 8 + length);
    expect(bytes.readUInt32BE(at + 8 + length), type).toBe(zlibCrc32(bytes.subarray(at + 4, at + 8 + length)));
    found.push([type, data]);
    at += 12 + length;
  }
  return found;
}

describe("rasteriser", () => {
  it.each([
    ["a pixel fully inside", rect(0, 0, 2, 1, "#3fb950"), [[63, 185, 80, 255], [63, 185, 80, 255]]],
    ["half a pixel covered", rect(0, 0, 1.5, 1, "#ffffff"), [[255, 255, 255, 255], [255, 255, 255, 128]]],
    ["a translucent fill", rect(0, 0, 2, 1, "#0d1117", 0.6), [[13, 17, 23, 153], [13, 17, 23, 153]]],
    ["nothing drawn", rect(5, 5, 1, 1, "#ffffff"), [[0, 0, 0, 0], [0, 0, 0, 0]]],
  ])("%s", (_case, shape, pixels) => {
    const { rgba } = rasterize(image(2, 1, [shape]));
    expect([[...rgba.subarray(0, 4)], [...rgba.subarray(4, 8)]]).toEqual(pixels);
  });

  it("paints later shapes over earlier ones, blending by coverage", () => {
    const { rgba } = rasterize(image(1, 1, [rect(0, 0, 1, 1, "#000000"), rect(0, 0, 1, 1, "#ffffff", 0.5)]));
    expect([...rgba]).toEqual([128, 128, 128, 255]);
  });

  it("rounds a rectangle's corners and fills circles and polygons by their inside", () => {
    const corner = rasterize(image(4, 4, [rect(0, 0, 4, 4, "#ffffff", 1, 2)]));
    // of the corner pixel's 16 samples, 6 fall within the radius
    expect([corner.rgba[3], corner.rgba[(1 * 4 + 1) * 4 + 3]]).toEqual([96, 255]);
    const shapes = rasterize(
      image(4, 2, [
        { kind: "circle", cx: 1, cy: 1, r: 1, fill: "#ffffff", opacity: 1 },
        { kind: "polygon", points: [[2, 0], [4, 0], [4, 2]], fill: "#ffffff", opacity: 1 },
      ]),
    );
    const alpha = (x, y) => shapes.rgba[(y * 4 + x) * 4 + 3];
    // 13 of 16 samples of each pixel touching the circle's centre; the triangle's far corner full, its outside empty
    expect([alpha(0, 0), alpha(1, 1), alpha(3, 0), alpha(2, 1)]).toEqual([207, 207, 255, 0]);
  });

  it("block letters light the cells of their glyph and refuse a character they lack", () => {
    expect(blockText("-", 0, 0, 2, "#ffffff").map((s) => [s.x, s.y])).toEqual([[0, 6], [2, 6], [4, 6], [6, 6], [8, 6]]);
    expect(() => blockText("ä", 0, 0, 1, "#ffffff")).toThrow('drawings: no glyph for "Ä"');
  });
});

describe("PNG", () => {
  it("is an 8-bit RGBA image whose rows, unfiltered, give the pixels back", () => {
    const rgba = Uint8Array.from([255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40]);
    const found = chunks(png({ width: 2, height: 2, rgba }));
    expect(found.map(([type]) => type)).toEqual(["IHDR", "IDAT", "IEND"]);
    expect([...found[0][1]]).toEqual([0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0]);
    const rows = inflateSync(found[1][1]);
    const pixels = [];
    for (let y = 0; y < 2; y++) {
      expect(rows[y * 9]).toBe(1);
      for (let i = 0; i < 8; i++) pixels.push((rows[y * 9 + 1 + i] + (i >= 4 ? pixels[y * 8 + i - 4] : 0)) & 0xff);
    }
    expect(pixels).toEqual([...rgba]);
  });

  it("its checksum is the standard CRC-32", () => {
    expect(crc32(Buffer.from("123456789"))).toBe(0xcbf43926);
  });
});

describe("ICO", () => {
  it("holds one bottom-up BGRA bitmap per image with a mask of its transparent pixels", () => {
    const rgba = Uint8Array.from([1, 2, 3, 255, 4, 5, 6, 0]);
    const bytes = ico([{ width: 2, height: 1, rgba }]);
    expect([...bytes.subarray(0, 22)]).toEqual([0, 0, 1, 0, 1, 0, 2, 1, 0, 0, 1, 0, 32, 0, 52, 0, 0, 0, 22, 0, 0, 0]);
    const body = bytes.subarray(22);
    expect([body.readUInt32LE(0), body.readInt32LE(4), body.readInt32LE(8), body.readUInt16LE(14)]).toEqual([40, 2, 2, 32]);
    expect([...body.subarray(40, 48)]).toEqual([3, 2, 1, 255, 6, 5, 4, 0]);
    expect([...body.subarray(48, 52)]).toEqual([0x40, 0, 0, 0]);
  });
});

describe("SVG", () => {
  it("writes each shape as its element, opacity only where it is not 1", () => {
    expect(
      svg(image(10, 10, [rect(0, 0, 10, 10, "#0d1117", 1, 2), { kind: "circle", cx: 5, cy: 5, r: 1.234, fill: "#3fb950", opacity: 0.6 }])),
    ).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 10 10">\n' +
        '  <rect x="0" y="0" width="10" height="10" rx="2" fill="#0d1117"/>\n' +
        '  <circle cx="5" cy="5" r="1.23" fill="#3fb950" fill-opacity="0.6"/>\n' +
        "</svg>\n",
    );
  });
});
