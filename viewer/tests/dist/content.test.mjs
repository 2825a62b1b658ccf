// @vitest-environment node
// The built front end's release data, manifest and worker, read from the build output
// (KIVO_FRONTEND_DIST_DIR, else viewer/dist). Holds for the stand-ins and for a build with a
// release-data folder alike; with KIVO_RELEASE_DATA unset it also proves that every text of
// the stand-ins is marked as one, so none can be read as clinical guidance.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const dist = process.env.KIVO_FRONTEND_DIST_DIR || fileURLToPath(new URL("../../dist", import.meta.url));
const standIns = !process.env.KIVO_RELEASE_DATA;
const STAND_IN = "Stand-in text; the release reference content replaces it.";
const MB = 1024 * 1024;

const CODES = ["en", "am", "ar", "bn", "de", "es", "fa", "fr", "ha", "he", "hi", "id", "ig", "it", "ja", "jw", "km",
  "ko", "ku", "la", "mg", "mr", "my", "nl", "pl", "ps", "pt", "ru", "so", "sw", "ta", "te", "th", "tl", "tr", "uk", "ur",
  "vi", "xh", "yo", "zh", "zu"];

const read = (path) => readFileSync(join(dist, path));
const readJson = (path) => JSON.parse(read(path).toString("utf8"));
function files(folder = "") {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else found.push(relative(dist, path).split(sep).join("/"));
    }
  };
  walk(join(dist, folder));
  return found.sort();
}
const size = (paths) => paths.reduce((total, path) => total + statSync(join(dist, path)).size, 0);

// [section, id, kind, category]
const ITEMS = [
  ["assessments", "gcs", "assessment", "neurological"],
  ["assessments", "avpu", "assessment", "neurological"],
  ["assessments", "hemorrhage-class", "assessment", "circulatory"],
  ["assessments", "shock-index", "assessment", "circulatory"],
  ["assessments", "salt-triage", "assessment", "mass-casualty"],
  ["assessments", "dehydration-assessment", "assessment", "circulation"],
  ...[
    ["direct-pressure", "hemorrhage-control"], ["wound-packing", "hemorrhage-control"],
    ["tourniquet-application", "hemorrhage-control"], ["needle-decompression", "respiration"],
    ["chest-seal-application", "respiration"], ["airway-management-npa", "airway"],
    ["hypothermia-prevention", "temperature-management"], ["improvised-splinting", "ortho-stabilization"],
    ["patient-movement-techniques", "casualty-movement"], ["heat-injury-management", "environmental"],
    ["cold-injury-management", "environmental"],
  ].map(([id, category]) => ["procedures", id, "procedure", category]),
  ...[
    ["txa", "hemostatic"], ["ketamine", "analgesia-anesthesia"], ["morphine", "analgesia-anesthesia"],
    ["naloxone", "reversal-agent"], ["epinephrine", "cardiac-emergency"], ["amoxicillin", "antibiotic"],
    ["doxycycline", "antibiotic"], ["ciprofloxacin", "antibiotic"], ["metronidazole", "antibiotic"],
    ["cefazolin", "antibiotic"], ["lorazepam", "sedation-seizure"], ["midazolam", "sedation-seizure"],
    ["diazepam", "sedation-seizure"], ["aspirin", "antiplatelet"], ["ondansetron", "antiemetic"],
    ["dexamethasone", "corticosteroid"], ["normal-saline", "fluid-resuscitation"],
    ["lactated-ringers", "fluid-resuscitation"], ["oxytocin", "obstetric"], ["magnesium-sulfate", "obstetric-eclampsia"],
  ].map(([id, category]) => ["pharmacology", id, "drug", category]),
  ["protocols", "march", "protocol", undefined],
  ["protocols", "medevac-9line", "protocol", undefined],
];
// [folder under special_populations, item id, kind, category]
const SPECIAL = [
  ["pediatric/vital-sign-ranges", "pediatric-vital-sign-ranges", "vital-sign-ranges", undefined],
  ["pediatric/broselow-tape", "broselow-tape", "broselow", undefined],
  ["obstetric/field-delivery", "field-delivery", "procedure", "obstetric"],
  ["obstetric/perimortem-csection", "perimortem-csection", "procedure", "obstetric"],
];

// The shape of a value: keys in order, array lengths and leaf types, not the texts.
function shape(value) {
  if (Array.isArray(value)) return value.map(shape);
  if (value && typeof value === "object") return Object.entries(value).map(([key, inner]) => [key, shape(inner)]);
  return typeof value;
}

describe("reference content", () => {
  it.each(ITEMS)("%s/%s: 42 language files, each shaped as en.json", (section, id) => {
    const folder = `data/${section}/${id}`;
    const expected = [...CODES.map((code) => `${folder}/${code}.json`), ...(section === "protocols" ? [`${folder}/flow.json`] : [])];
    expect(files(folder).filter((path) => !path.includes("/images/"))).toEqual(expected.sort());
    const english = readJson(`${folder}/en.json`);
    for (const code of CODES) {
      const text = read(`${folder}/${code}.json`);
      expect(text.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])), `${code}: no byte-order mark`).toBe(false);
      const translation = JSON.parse(text.toString("utf8"));
      expect(shape(translation), `${folder}/${code}.json`).toEqual(shape(english));
      for (const key of ["id", "category", "source", "rxnorm"]) expect(translation[key]).toEqual(english[key]);
    }
  });

  it("special populations ship in English only", () => {
    expect(files("data/special_populations")).toEqual(SPECIAL.map(([folder]) => `data/special_populations/${folder}/en.json`).sort());
  });

  // The fields each kind of item has, in order; [key, presence] with presence "all" or the ids.
  const FIELDS = {
    assessment: ["id", "name", "category", "description", "instructions", "scoring", "interpretation", "categories", "modifiers", "source"],
    procedure: ["id", "name", "category", "description", "skill_level", "time_estimate", "equipment", "steps", "warnings", "follows", "precedes", "modifiers", "source"],
    drug: ["id", "name", "category", "description", "rxnorm", "brand_names", "indications", "dose", "route", "window", "contraindications", "warnings", "regional_names", "modifiers", "source"],
    protocol: ["id", "name", "description", "source"],
    "vital-sign-ranges": ["id", "name", "description", "ranges", "source"],
    broselow: ["id", "name", "description", "note", "bands", "source"],
  };
  const SOMETIMES = {
    assessment: { scoring: ["gcs", "avpu", "hemorrhage-class", "shock-index"], interpretation: ["gcs", "avpu"], categories: ["salt-triage", "dehydration-assessment"], modifiers: ["gcs", "hemorrhage-class", "shock-index", "salt-triage", "dehydration-assessment"] },
  };
  const english = [
    ...ITEMS.map(([section, id, kind, category]) => [`data/${section}/${id}/en.json`, id, kind, category]),
    ...SPECIAL.map(([folder, id, kind, category]) => [`data/special_populations/${folder}/en.json`, id, kind, category]),
  ];

  it.each(english)("%s has the fields of its kind", (path, id, kind, category) => {
    const item = readJson(path);
    expect(item.id).toBe(id);
    expect(item.category).toBe(category);
    expect(typeof item.name === "string" && item.name.length > 0).toBe(true);
    const keys = Object.keys(item);
    for (const [field, ids] of Object.entries(SOMETIMES[kind] ?? {})) expect(keys.includes(field), field).toBe(ids.includes(id));
    const optional = new Set(kind === "procedure" ? ["follows", "precedes", "modifiers"] : Object.keys(SOMETIMES[kind] ?? {}));
    expect(keys).toEqual(FIELDS[kind].filter((field) => !optional.has(field) || keys.includes(field)));
    if (kind === "procedure") {
      expect(item.steps.length).toBeGreaterThanOrEqual(7);
      expect(item.steps.length).toBeLessThanOrEqual(12);
      for (const field of ["equipment", "steps", "warnings"]) expect(item[field].every((text) => typeof text === "string")).toBe(true);
      expect("follows" in item).toBe("precedes" in item);
    }
    if (kind === "drug") {
      expect(typeof item.regional_names.generic).toBe("string");
      expect(Object.keys(item.regional_names).every((key) => ["generic", "US", "UK"].includes(key))).toBe(true);
      expect(Object.keys(item.modifiers)).toEqual(["pediatric", "obstetric"]);
      expect(Object.keys(item.modifiers.pediatric)).toEqual(["dose", "note"]);
    }
    for (const modifier of Object.values(item.modifiers ?? {})) expect(typeof modifier.note).toBe("string");
  });

  it("the assessments' scales have their elements and counts", () => {
    const gcs = readJson("data/assessments/gcs/en.json");
    expect(gcs.scoring.map((domain) => domain.options.map((option) => option.score))).toEqual([[4, 3, 2, 1], [5, 4, 3, 2, 1], [6, 5, 4, 3, 2, 1]]);
    expect(gcs.interpretation.map((band) => band.range)).toEqual([[13, 15], [9, 12], [3, 8]]);
    const keys = (path, field) => readJson(path)[field].map((element) => Object.keys(element));
    expect(keys("data/assessments/avpu/en.json", "scoring")).toEqual(Array(4).fill(["code", "label", "description"]));
    expect(keys("data/assessments/avpu/en.json", "interpretation")).toEqual(Array(4).fill(["code", "triage"]));
    expect(keys("data/assessments/hemorrhage-class/en.json", "scoring")).toEqual(
      Array(4).fill(["class", "blood_loss_ml", "blood_loss_pct", "hr", "sbp", "rr", "mental_status", "treatment"]),
    );
    expect(keys("data/assessments/shock-index/en.json", "scoring")).toEqual(Array(4).fill(["range", "label"]));
    expect(keys("data/assessments/salt-triage/en.json", "categories")).toEqual(Array(5).fill(["color", "label", "description"]));
    expect(keys("data/assessments/dehydration-assessment/en.json", "categories")).toEqual(Array(4).fill(["color", "label", "description"]));
    const special = (folder, field) => readJson(`data/special_populations/${folder}/en.json`)[field];
    expect(special("pediatric/broselow-tape", "bands").map(Object.keys)).toEqual(Array(9).fill(["color", "weight_kg", "length_cm", "est_age"]));
    const ranges = special("pediatric/vital-sign-ranges", "ranges");
    expect(ranges.map(Object.keys)).toEqual(Array(5).fill(["age", "hr", "rr", "sbp_mmhg", "gcs_min"]));
    expect(ranges.every((range) => Number.isInteger(range.gcs_min))).toBe(true);
  });

  it.runIf(standIns)("every stand-in text says it is one, beside the items' plain names", () => {
    const KEPT = new Set(["id", "name", "category", "generic"]);
    const unmarked = [];
    const visit = (value, where, key) => {
      if (typeof value === "string") {
        if (!KEPT.has(key) && value !== STAND_IN) unmarked.push(`${where}: ${value}`);
      } else if (Array.isArray(value)) {
        value.forEach((inner, index) => visit(inner, `${where}[${index}]`, key));
      } else if (value && typeof value === "object") {
        for (const [inner, child] of Object.entries(value)) visit(child, `${where}.${inner}`, inner);
      }
    };
    for (const path of files("data").filter((p) => p.endsWith(".json") && !p.endsWith("flow.json") && p !== "data/conditions-index.json")) {
      visit(readJson(path), path, "");
    }
    expect(unmarked).toEqual([]);
    expect(read("data/SYSTEM_CONTEXT.md").toString("utf8")).toContain(STAND_IN);
  });
});

describe("protocol flows", () => {
  it("march runs M, A, R, C, H in order, M's yes branch naming the assessments, procedures and drug", () => {
    const flow = readJson("data/protocols/march/flow.json");
    expect([flow.id, flow.algorithm, flow.entry]).toEqual(["march", "sequential", "any-trauma-casualty"]);
    expect(flow.steps.map((step) => step.phase)).toEqual(["M", "A", "R", "C", "H"]);
    const actions = ["assess", "procedures", "drugs", "next"];
    const nexts = [];
    for (const step of flow.steps) {
      expect(typeof step.label).toBe("string");
      const branches = step.check === "none" ? [step] : [step.yes, step.no];
      if (step.check !== "none") expect(typeof step.check).toBe("string");
      for (const branch of branches) expect(actions.every((key) => key in branch)).toBe(true);
      nexts.push(...new Set(branches.map((branch) => branch.next)));
    }
    expect(nexts).toEqual(["A", "R", "C", "H", null]);
    const m = flow.steps[0];
    expect(m.check).not.toBe("none");
    expect([m.yes.assess, m.yes.procedures, m.yes.drugs]).toEqual([
      ["hemorrhage-class", "shock-index"],
      ["direct-pressure", "wound-packing", "tourniquet-application"],
      ["txa"],
    ]);
    // every id a branch names is an item of the library (or the one named assessment step)
    const known = new Set([...ITEMS.map((row) => row[1]), "breath-sounds"]);
    const named = flow.steps.flatMap((step) => (step.check === "none" ? [step] : [step.yes, step.no])).flatMap((b) => [...b.assess, ...b.procedures, ...b.drugs]);
    expect(named.filter((id) => !known.has(id))).toEqual([]);
  });

  it("medevac-9line has its nine lines, numbered 1 to 9", () => {
    const flow = readJson("data/protocols/medevac-9line/flow.json");
    expect(Object.keys(flow)).toEqual(["id", "version", "memory_aid", "lines"]);
    expect([flow.id, flow.version]).toEqual(["medevac-9line", "NATO-STANAG-3204"]);
    expect(flow.lines.map((line) => line.line)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(flow.lines.map(Object.keys)).toEqual(Array(9).fill(["line", "field", "format", "example", "notes"]));
  });
});

describe("the injury index", () => {
  // [category, first and last code block]
  const BLOCKS = [
    ["head-neck-injury", "S00", "S19"], ["thorax-injury", "S20", "S29"], ["abdomen-injury", "S30", "S39"],
    ["shoulder-arm-injury", "S40", "S49"], ["elbow-forearm-injury", "S50", "S59"], ["wrist-hand-injury", "S60", "S69"],
    ["hip-thigh-injury", "S70", "S79"], ["knee-leg-injury", "S80", "S89"], ["ankle-foot-injury", "S90", "S99"],
    ["crush-amputation", "T07", "T07"], ["unspecified-injury", "T14", "T14"], ["foreign-body", "T15", "T19"],
    ["burn-corrosion", "T20", "T39"], ["poisoning-adverse", "T40", "T69"], ["environmental-injury", "T70", "T76"],
    ["adverse-effects", "T78", "T79"], ["complications-treatment", "T80", "T88"],
  ];
  const index = readJson("data/conditions-index.json");

  it("is sorted by code, each entry's id its code in lower case and no triage priority", () => {
    expect(Array.isArray(index) && index.length > 0).toBe(true);
    const codes = index.map((entry) => entry.icd10);
    expect(codes).toEqual([...codes].sort());
    for (const entry of index) {
      expect(Object.keys(entry)).toEqual(["id", "icd10", "name", "category", "triage_priority"]);
      expect(entry.icd10).toMatch(/^[ST][0-9][0-9A-Z]{2,5}$/);
      expect(entry.id).toBe(entry.icd10.toLowerCase());
      expect(entry.triage_priority).toBe("");
      expect(entry.name.length).toBeGreaterThan(0);
    }
  });

  it("files every code under the category of its block, and every category has codes", () => {
    const misfiled = index.filter((entry) => {
      const block = entry.icd10.slice(0, 3);
      const row = BLOCKS.find(([, first, last]) => block >= first && block <= last);
      return row?.[0] !== entry.category;
    });
    expect(misfiled).toEqual([]);
    expect([...new Set(index.map((entry) => entry.category))].sort()).toEqual(BLOCKS.map(([category]) => category).sort());
  });
});

describe("sounds and music", () => {
  const soxi = (path) => {
    const [channels, rate, bits, seconds] = ["-c", "-r", "-b", "-D"].map((flag) =>
      Number(execFileSync("soxi", [flag, join(dist, path)], { encoding: "utf8" }).trim()),
    );
    return { channels, rate, bits, seconds };
  };
  // [file, sample rate, the length it stands for]
  it.each([
    ["data/sounds/General_start.wav", 1.1],
    ["data/sounds/General_end.wav", 1.0],
    ["data/sounds/triage announcement.wav", 1.7],
    ["data/sounds/message alert.wav", 1.2],
    ["data/sounds/ringtone.wav", 6.9],
  ])("%s: 16-bit stereo at 44,100 Hz, within 10 %% of %d s", (path, seconds) => {
    const found = soxi(path);
    expect({ ...found, seconds: undefined }).toEqual({ channels: 2, rate: 44100, bits: 16, seconds: undefined });
    expect(Math.abs(found.seconds - seconds)).toBeLessThanOrEqual(seconds * 0.1);
  });

  it.each([
    ["audio/Music_fx_slow.wav", 128],
    ["audio/Music_fx_calm_meditative.wav", 59],
    ["audio/Music_fx_calm__puzzel_game_loop.wav", 52],
    ["audio/Music_fx_calm_8_bit_game_loop.wav", 71],
  ])("%s: 16-bit stereo at 48,000 Hz", (path, released) => {
    const found = soxi(path);
    expect({ ...found, seconds: undefined }).toEqual({ channels: 2, rate: 48000, bits: 16, seconds: undefined });
    if (standIns) {
      expect(found.seconds).toBeGreaterThanOrEqual(10);
      expect(found.seconds).toBeLessThanOrEqual(20);
    } else {
      expect(Math.abs(found.seconds - released)).toBeLessThanOrEqual(released * 0.1);
    }
  });

  it("are the only audio of the build", () => {
    expect(files().filter((path) => /\.(wav|mp3|ogg|opus|m4a)$/.test(path))).toEqual([
      "audio/Music_fx_calm_8_bit_game_loop.wav", "audio/Music_fx_calm__puzzel_game_loop.wav",
      "audio/Music_fx_calm_meditative.wav", "audio/Music_fx_slow.wav", "data/sounds/General_end.wav",
      "data/sounds/General_start.wav", "data/sounds/message alert.wav", "data/sounds/ringtone.wav",
      "data/sounds/triage announcement.wav",
    ]);
  });
});

describe("pictures", () => {
  const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const pngSize = (path) => {
    const bytes = read(path);
    expect(bytes.subarray(0, 8).equals(PNG), path).toBe(true);
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  };

  it("one header logo per language and the product's, the brand image and the model pictures", () => {
    expect(files("logos")).toEqual([...CODES.map((code) => `logos/${code}.png`), "logos/kivo.png"].sort());
    for (const path of [...files("logos"), "brand-logo.png", "assets/models/nllb.png", "assets/models/whisper.png"]) pngSize(path);
    expect(files("assets/models")).toEqual(["gemma.jpg", "kokoro.jpg", "medgemma.jpg", "nllb.png", "whisper.png"].map((n) => `assets/models/${n}`));
    for (const name of ["gemma", "kokoro", "medgemma"]) {
      const jpeg = read(`assets/models/${name}.jpg`);
      expect([jpeg[0], jpeg[1], jpeg.at(-2), jpeg.at(-1)]).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    }
    expect(files("data/procedures/needle-decompression/images")).toEqual(
      [1, 2, 3, 4, 5, 6].map((n) => `data/procedures/needle-decompression/images/step-${n}.png`),
    );
  });

  it("the program's icon holds a 32 x 32 32-bit image", () => {
    const icon = read("Icon.ico");
    expect([icon.readUInt16LE(0), icon.readUInt16LE(2)]).toEqual([0, 1]);
    const entries = Array.from({ length: icon.readUInt16LE(4) }, (_, i) => 6 + 16 * i).map((at) => [icon[at], icon[at + 1], icon.readUInt16LE(at + 6)]);
    expect(entries).toContainEqual([32, 32, 32]);
  });

  it("the two scalable icons are the dark rounded square with the green mark", () => {
    for (const [path, size, radius] of [["icon-192.svg", 192, 32], ["icon-512.svg", 512, 64]]) {
      const text = read(path).toString("utf8");
      expect(text).toContain(`viewBox="0 0 ${size} ${size}"`);
      expect(text).toContain(`<rect x="0" y="0" width="${size}" height="${size}" rx="${radius}" fill="#0d1117"/>`);
      expect(text.match(/<polygon [^>]*fill="#3fb950" fill-opacity="0.8"\/>/g)).toHaveLength(1);
      expect(text.match(/<rect [^>]*fill="#3fb950"\/>/g)).toHaveLength(2);
      expect(text.match(/<circle [^>]*fill="#3fb950" fill-opacity="0.6"\/>/g)).toHaveLength(1);
    }
  });
});

describe("typefaces", () => {
  const html = read("index.html").toString("utf8");
  const sheet = read(html.match(/<link rel="stylesheet"[^>]*href="\/([^"]+)"/)[1]).toString("utf8");
  const faces = [...sheet.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
  const field = (face, name) => face.match(new RegExp(`${name}:\\s*([^;]+)`))?.[1].trim().replace(/^["']|["']$/g, "");

  it("every face swaps, with a woff2 source before its woff fallback, both served from /assets/", () => {
    expect(faces.length).toBeGreaterThan(0);
    for (const face of faces) {
      expect(field(face, "font-display")).toBe("swap");
      expect(field(face, "unicode-range")).toBeDefined();
      const sources = [...field(face, "src").matchAll(/url\(["']?([^"')]+)["']?\)\s*format\(["']?(\w+)["']?\)/g)].map((m) => [m[1], m[2]]);
      expect(sources.map(([, format]) => format)).toEqual(["woff2", "woff"]);
      for (const [url] of sources) {
        expect(url).toMatch(/^\/assets\/[^/]+$/);
        expect(existsSync(join(dist, url))).toBe(true);
      }
    }
  });

  it("has Inter in 300 to 600 over seven subsets and JetBrains Mono in 400 and 500", () => {
    const weights = (family) => [...new Set(faces.filter((f) => field(f, "font-family").includes(family)).map((f) => field(f, "font-weight")))];
    expect(weights("Inter").sort()).toEqual(["300", "400", "500", "600"]);
    expect(weights("JetBrains Mono").sort()).toEqual(["400", "500"]);
    expect(faces.filter((f) => field(f, "font-family") === "Inter")).toHaveLength(28);
  });
});

describe("manifest and worker", () => {
  it("the manifest has the application's members", () => {
    expect(readJson("manifest.webmanifest")).toEqual({
      name: "KIVO Fieldkit",
      short_name: "Fieldkit",
      description: "Offline-first household and fieldkit care coordination",
      start_url: "/",
      display: "standalone",
      background_color: "#0d1117",
      theme_color: "#0d1117",
      lang: "en",
      scope: "/",
      orientation: "any",
      icons: [
        { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "any" },
        { src: "brand-logo.png", sizes: "any", type: "image/png", purpose: "maskable" },
      ],
    });
    expect(read("index.html").toString("utf8")).toContain('<link rel="manifest" href="/manifest.webmanifest">');
  });

  const worker = read("sw.js").toString("utf8");
  const entries = [...worker.matchAll(/\{url:"([^"]+)",revision:(null|"[0-9a-f]{32}")\}/g)].map((m) => ({ url: m[1], revision: m[2] }));
  const urls = [...new Set(entries.map((entry) => entry.url))];

  it("loads its runtime module from the top level", () => {
    const runtime = worker.match(/define\(\["\.\/(workbox-[0-9a-f]{8})"\]/)?.[1];
    expect(runtime).toBeDefined();
    expect(existsSync(join(dist, `${runtime}.js`))).toBe(true);
    expect(files().filter((path) => !path.includes("/"))).toContain(`${runtime}.js`);
  });

  it("precaches the shell: the page, scripts, stylesheet, woff2 fonts, icons, logos and step pictures only", () => {
    const html = read("index.html").toString("utf8");
    const entry = html.match(/<script type="module" crossorigin src="\/([^"]+)"/)[1];
    const style = html.match(/<link rel="stylesheet" crossorigin href="\/([^"]+)"/)[1];
    for (const url of ["index.html", "manifest.webmanifest", "brand-logo.png", "icon-192.svg", "icon-512.svg", entry, style]) {
      expect(urls).toContain(url);
    }
    expect(urls.filter((url) => url.startsWith("logos/")).sort()).toEqual(files("logos"));
    expect(urls.filter((url) => url.endsWith(".woff2")).sort()).toEqual(files("assets").filter((path) => path.endsWith(".woff2")));
    expect(urls.filter((url) => url.startsWith("data/")).sort()).toEqual(files("data/procedures/needle-decompression/images"));
    expect(urls.filter((url) => !/\.(html|js|css|svg|png|woff2|webmanifest)$/.test(url))).toEqual([]);
    expect(urls.filter((url) => url === "sw.js" || url.startsWith("workbox-"))).toEqual([]);
    for (const url of urls) expect(existsSync(join(dist, url)), url).toBe(true);
    // a hashed name is its own revision; every other file carries its digest
    for (const { url, revision } of entries) expect(revision === "null", url).toBe(/^assets\/.+-[A-Za-z0-9_-]{8}\.(js|css|woff2)$/.test(url));
  });

  it("stays within the size bars, and says how big the build is", () => {
    const precache = size(urls);
    const audio = size(files().filter((path) => path.endsWith(".wav")));
    const whole = size(files());
    console.log(`precache ${(precache / MB).toFixed(2)} MB in ${urls.length} files; sounds and music ${(audio / MB).toFixed(2)} MB; whole build ${(whole / MB).toFixed(2)} MB`);
    expect(precache).toBeLessThanOrEqual(3 * MB);
    expect(whole).toBeLessThan(25 * MB);
  });
});
