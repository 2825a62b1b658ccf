// What a file name makes of an attachment, and the simple delimited-text reading.
import { describe, expect, it } from "vitest";
import { attachmentClass, attachmentIcon, parseDelimited, photoFileName, photoName, previewIcon } from "./attachmentTypes";

describe("attachment classes by extension", () => {
  it.each([
    ["xray.JPG", "image", "📎", "🖼️"],
    ["drawing.svg", "image", "📎", "🖼️"],
    ["scan.tiff", "image", "📎", "🖼️"],
    ["scan.PDF", "pdf", "📕", "📕"],
    ["letter.doc", "word", "📝", "📝"],
    ["letter.docx", "word", "📝", "📝"],
    ["sheet.xlsx", "spreadsheet", "📊", "📊"],
    ["old.xls", "spreadsheet", "📊", "📊"],
    ["data.csv", "delimited", "📊", "📊"],
    ["data.TSV", "delimited", "📊", "📊"],
    ["ct.dcm", "dicom", "🩻", "🩻"],
    ["ct.dicom", "dicom", "🩻", "🩻"],
    ["clip.mkv", "video", "🎬", "🎬"],
    ["clip.m4v", "video", "🎬", "🎬"],
    ["msg.hl7", "text", "📄", "📄"],
    ["config.yml", "text", "📄", "📄"],
    ["archive.zip", "other", "📎", "📎"],
    ["README", "other", "📎", "📎"],
    ["pdf", "other", "📎", "📎"],
  ])("%s is %s, tile icon %s, preview icon %s", (name, kind, icon, header) => {
    expect([attachmentClass(name), attachmentIcon(name), previewIcon(name)]).toEqual([kind, icon, header]);
  });
});

describe("the photo", () => {
  it.each([
    ["IMG_2031.jpeg", "photo.jpeg"],
    ["snapshot", "photo.snapshot"],
    ["camera.", "photo.jpg"],
    ["a.b.PNG", "photo.PNG"],
  ])("a chosen %s is stored as %s", (chosen, stored) => {
    expect(photoFileName(chosen)).toBe(stored);
  });

  it("is the first name beginning photo., in any case", () => {
    expect(photoName(["scan.pdf", "Photo.png", "photo.jpg"])).toBe("Photo.png");
    expect(photoName(["scan.pdf", "my photo.png"])).toBeUndefined();
  });
});

describe("delimited text", () => {
  it.each<[string, string, "," | "\t", string[][]]>([
    ["a quoted comma is not understood, one quote each end is dropped", 'a,"b,c"', ",", [["a", "b", "c"]]],
    ["cells trimmed, lines at line feeds, the text trimmed first", "\n h1 , h2 \n\n1,2\n\n", ",", [["h1", "h2"], [""], ["1", "2"]]],
    ["a tsv splits at tabs, not commas", "a,b\tc\n1\t2,3", "\t", [["a,b", "c"], ["1", "2,3"]]],
    ["an empty file has no rows", "  \n ", ",", []],
  ])("%s", (_, text, separator, rows) => {
    expect(parseDelimited(text, separator)).toEqual(rows);
  });
});
