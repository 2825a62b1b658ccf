// The MARCH treatment plan worked out on the device from a stored record, the flags shown
// beside typed vital signs, and the colours of priorities and statuses. Pure functions: the
// record view recomputes the plan at every render, so nothing here is cached or written back.
import type { PatientRecord } from "../bridge";
import type { Translate } from "../i18n";
import { latestVitals } from "./recordedVitals";

export interface MarchPhase {
  phase: "M" | "A" | "R" | "C" | "H";
  label: string;
  actions: string[];
}

export interface TreatmentPlan {
  march: MarchPhase[];
  rx: string[];
  recovery: string[];
  /** at most one line: the drugs left out for an allergy, and the allergy that ruled each out */
  withheld: string[];
}

export interface Findings {
  bleeding: "none" | "controlled" | "uncontrolled";
  airway: "patent" | "compromised" | "obstructed";
  breathing: "normal" | "diminished-one" | "absent";
  tensionPneumo: boolean;
  openChest: boolean;
  hypothermiaSigns: boolean;
}

/** What the plan reads: a stored record, which may carry findings as an extra key. */
export type PlanRecord = Partial<PatientRecord> & { findings?: Partial<Findings> | null };

// A finding nobody recorded is null: the plan says it was not assessed instead of reading it
// as normal. The yes/no findings only ever add lines, so a missing one adds nothing.
interface Assessed {
  bleeding: Findings["bleeding"] | null;
  airway: Findings["airway"] | null;
  breathing: Findings["breathing"] | null;
  tensionPneumo: boolean;
  openChest: boolean;
  hypothermiaSigns: boolean;
}

/** A finite number from a stored number or its text; empty and unreadable give NaN. */
function readNumber(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : NaN;
  if (typeof value === "string" && value.trim() !== "") return Number(value.trim());
  return NaN;
}

/** Nearest whole number, halves upwards. */
export function whole(x: number): number {
  return Math.floor(x + 0.5);
}

export function tenth(x: number): number {
  return whole(x * 10) / 10;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

function clockPart(text: string | undefined): number {
  if (text === undefined || text.trim() === "") return NaN;
  return Number(text.trim());
}

/** "HH:MM" shifted by `minutes`, or "+3hr" when the text is not a clock time (an ISO timestamp). */
export function clockShift(text: string, minutes: number): string {
  const parts = text.split(":");
  const hours = clockPart(parts[0]);
  const mins = clockPart(parts[1]);
  if (!Number.isFinite(hours) || !Number.isFinite(mins)) return "+3hr";
  const total = hours * 60 + mins + minutes;
  const h = (((Math.floor(total / 60) % 24) + 24) % 24);
  const m = ((total % 60) + 60) % 60;
  return two(h) + ":" + two(m);
}

function fill(t: Translate, key: string, fallback: string, params: Record<string, string | number> = {}): string {
  let text = t(key, fallback);
  for (const [name, value] of Object.entries(params)) text = text.split("{" + name + "}").join(String(value));
  return text;
}

// ---- allergies

type DrugClass =
  | "penicillin"
  | "cephalosporin"
  | "aminoglycoside"
  | "sulfa"
  | "tetracycline"
  | "nitroimidazole"
  | "opioid"
  | "nsaid"
  | "ketamine"
  | "ondansetron"
  | "txa"
  | "tetanus"
  | "oxytocin";

// The words that name a class or one of its members in an allergy entry. An allergy to one
// member counts for the whole class (an amoxicillin allergy is a penicillin allergy, a
// morphine allergy rules out fentanyl): the plan withholds rather than guesses.
const CLASS_WORDS: ReadonlyArray<[DrugClass, readonly string[]]> = [
  ["penicillin", ["penicillin", "amoxicillin", "amoxycillin", "ampicillin", "augmentin", "amoxiclav", "flucloxacillin"]],
  ["cephalosporin", ["cephalosporin", "cefazolin", "cephazolin", "cefalexin", "cephalexin", "ceftriaxone"]],
  ["aminoglycoside", ["aminoglycoside", "gentamicin"]],
  ["sulfa", ["sulfa", "sulpha", "sulfonamide", "sulphonamide", "sulfamethoxazole", "trimethoprim", "bactrim", "tmp-smx", "co-trimoxazole"]],
  ["tetracycline", ["tetracycline", "doxycycline"]],
  ["nitroimidazole", ["nitroimidazole", "metronidazole"]],
  ["opioid", ["opioid", "opiate", "morphine", "fentanyl", "codeine", "oxycodone", "hydromorphone", "tramadol", "pethidine"]],
  ["nsaid", ["nsaid", "ibuprofen", "ketorolac", "diclofenac", "naproxen", "aspirin"]],
  ["ketamine", ["ketamine"]],
  ["ondansetron", ["ondansetron"]],
  ["txa", ["tranexamic", "txa"]],
  ["tetanus", ["tetanus", "tdap", "dtap"]],
  ["oxytocin", ["oxytocin"]],
];

/** Allergy entries as typed; each matches every class whose word it contains, in any case. */
function allergyClasses(allergies: unknown): Map<DrugClass, string> {
  const found = new Map<DrugClass, string>();
  if (!Array.isArray(allergies)) return found;
  for (const entry of allergies) {
    if (typeof entry !== "string" || entry.trim() === "") continue;
    const text = entry.toLowerCase();
    for (const [cls, words] of CLASS_WORDS) {
      if (!found.has(cls) && words.some((word) => text.includes(word))) found.set(cls, entry.trim());
    }
  }
  return found;
}

// The Part's rule that a penicillin allergy also rules out cefazolin stays.
const RULED_OUT_BY: Readonly<Record<string, readonly DrugClass[]>> = {
  TXA: ["txa"],
  Cefazolin: ["cephalosporin", "penicillin"],
  Gentamicin: ["aminoglycoside"],
  Amoxicillin: ["penicillin"],
  "TMP-SMX": ["sulfa"],
  Doxycycline: ["tetracycline"],
  Metronidazole: ["nitroimidazole"],
  Fentanyl: ["opioid"],
  Ketamine: ["ketamine"],
  Ondansetron: ["ondansetron"],
  Ketorolac: ["nsaid"],
  Tetanus: ["tetanus"],
  Oxytocin: ["oxytocin"],
};

// ---- dosing

type AgeGroup = "adult" | "child" | "unknown";

interface Dosing {
  /** the recorded weight in kg, or null */
  kg: number | null;
  /** "unknown" when neither an age nor a weight was recorded */
  group: AgeGroup;
  /** the recorded age in years, or null */
  years: number | null;
}

/**
 * An age of 0 (what the intake sends for an empty field) or an unreadable age is not
 * recorded, nor is a weight of 0. Without either, nobody knows whether the patient is a child,
 * so no dose that depends on it is given.
 */
function dosing(record: PlanRecord): Dosing {
  const weight = readNumber(record.weight);
  const kg = Number.isFinite(weight) && weight > 0 ? weight : null;
  const ageValue = readNumber(record.age);
  const age = Number.isFinite(ageValue) && ageValue > 0 ? ageValue : null;
  const months = record.ageUnit === "months";
  const years = age === null ? null : months ? age / 12 : age;
  let group: AgeGroup;
  if ((years !== null && years < 12) || (kg !== null && kg < 40)) group = "child";
  else if (years !== null || kg !== null) group = "adult";
  else group = "unknown";
  return { kg, group, years };
}

/** A dose text, or null when the dose needs a weight nobody recorded. */
type Dose = string | null;

// A child's mg/kg dose never exceeds the adult dose, however heavy the child.
function doses({ kg, group }: Dosing) {
  const adult = group === "adult";
  const perKg = (rate: number, cap: number, round: (x: number) => number, unit: string): Dose =>
    kg === null ? null : Math.min(round(rate * kg), cap) + unit;
  return {
    txa: adult ? "1g" : perKg(15, 1000, whole, "mg"),
    cefazolin: adult ? "2g" : perKg(30, 2000, whole, "mg"),
    gentamicin: kg === null ? null : adult ? whole(5 * kg) + "mg" : Math.min(tenth(2.5 * kg), whole(5 * kg)) + "mg",
    amoxicillin: adult ? "500mg" : perKg(25, 500, whole, "mg"),
    metronidazole: adult ? "500mg" : perKg(7.5, 500, whole, "mg"),
    fentanyl: adult ? "50–100mcg" : perKg(1, 100, whole, "mcg"),
    ondansetron: adult ? "4mg" : perKg(0.1, 4, tenth, "mg"),
    ketorolac: adult ? "15–30mg" : perKg(0.5, 30, tenth, "mg"),
    ketamine: kg === null ? null : tenth(0.2 * kg) + "mg",
  };
}

type HemoClass = "--" | "I" | "II" | "III" | "IV";

// Without a recorded HR and SBP there is no class; an unrecorded RR or GCS only takes no part.
function hemorrhageClass(bleeding: Assessed["bleeding"], hr: number | null, sbp: number | null, rr: number | null, gcs: number | null): HemoClass {
  if (bleeding === null || bleeding === "none" || hr === null || sbp === null) return "--";
  if (hr >= 140 || sbp < 70 || (gcs !== null && gcs <= 8)) return "IV";
  if (hr >= 120 || sbp < 90 || (rr !== null && rr >= 30)) return "III";
  if (hr >= 100 || (rr !== null && rr >= 20)) return "II";
  return "I";
}

function gcsCategory(t: Translate, gcs: number): string {
  if (gcs >= 13) return t("bp.gcs_mild", "Mild (13-15)");
  if (gcs >= 9) return t("bp.gcs_moderate", "Moderate (9-12)");
  if (gcs >= 3) return t("bp.gcs_severe", "Severe (3-8)");
  return t("bp.gcs_unknown", "Unknown");
}

const BLEEDING = ["none", "controlled", "uncontrolled"] as const;
const AIRWAY = ["patent", "compromised", "obstructed"] as const;
const BREATHING = ["normal", "diminished-one", "absent"] as const;

function oneOf<T extends string>(allowed: readonly T[], value: unknown): T | null {
  return allowed.includes(value as T) ? (value as T) : null;
}

function findingsOf(record: PlanRecord): Assessed {
  const given: Partial<Findings> = record.findings && typeof record.findings === "object" ? record.findings : {};
  return {
    bleeding: oneOf(BLEEDING, given.bleeding),
    airway: oneOf(AIRWAY, given.airway),
    breathing: oneOf(BREATHING, given.breathing),
    tensionPneumo: given.tensionPneumo === true,
    openChest: given.openChest === true,
    hypothermiaSigns: given.hypothermiaSigns === true,
  };
}

// Body regions of an injury, tested like the Part's own region words (case-sensitive parts of
// the region's name). The intake's needs ("Medical check", "Drinking water") are no wounds.
const INJURY_REGIONS = ["Head", "Face", "Eye", "Neck", "Chest", "Back", "Spine", "Abdomen", "Pelvis", "Groin", "Arm", "Hand", "Leg", "Foot", "Torso", "Buttock"];

export function planInputFromRecord(record: PlanRecord, t: Translate): TreatmentPlan {
  const findings = findingsOf(record);
  const vitals = latestVitals(record);
  const wholePart = (n: number | null) => (n === null ? null : Math.trunc(n));
  const hr = wholePart(vitals.hr);
  const sbp = wholePart(vitals.sbp);
  const rr = wholePart(vitals.rr);
  const spo2 = wholePart(vitals.spo2);
  const gcs = wholePart(vitals.gcs);
  const pain = vitals.pain;
  const regions = Array.isArray(record.regions) ? record.regions.filter((r): r is string => typeof r === "string") : [];
  const mechanism = record.mechanism ?? "";
  const injuryTime = record.injuryTime ?? "";
  const pregnant = record.pregnant === true;
  const dosed = dosing(record);
  const dose = doses(dosed);
  const allergies = allergyClasses(record.allergies);
  const withheldFor: string[] = [];
  /** Whether the drug may be given; a drug ruled out by an allergy is noted once. */
  const allowed = (drug: string): boolean => {
    for (const cls of RULED_OUT_BY[drug] ?? []) {
      const entry = allergies.get(cls);
      if (entry !== undefined) {
        const note = drug + " (" + entry + ")";
        if (!withheldFor.includes(note)) withheldFor.push(note);
        return false;
      }
    }
    return true;
  };

  const bleeding = findings.bleeding;
  const vitalsTaken = hr !== null && sbp !== null;
  const si = vitalsTaken && hr > 0 && sbp > 0 ? tenth(hr / sbp) : null;
  const hemo = hemorrhageClass(bleeding, hr, sbp, rr, gcs);
  const severe = hemo === "III" || hemo === "IV";
  const txaIndicated = hemo === "II" || severe;
  const txa = txaIndicated && allowed("TXA");
  const deadline = txaIndicated && injuryTime !== "" ? clockShift(injuryTime, 180) : null;
  const region = (word: string) => regions.some((r) => r.includes(word));
  const extremity = region("Arm") || region("Leg");
  const bleedingPresent = bleeding === "controlled" || bleeding === "uncontrolled";
  const wound = bleedingPresent || INJURY_REGIONS.some(region);
  const openFracture = extremity && (mechanism === "penetrating" || mechanism === "blunt");
  const abdominal = region("Abdomen") || region("Pelvis");
  const chest = region("Chest");

  const m: string[] = [];
  if (bleeding === "uncontrolled") {
    m.push(
      extremity
        ? t("bp.m_tourniquet", "Apply tourniquet -- high and tight, 2-3 in proximal to wound. Write time on tourniquet.")
        : t("bp.m_pack_wound", "Pack wound: hemostatic gauze (Combat Gauze), direct pressure 3 min minimum."),
    );
    if (txa) {
      m.push(
        dose.txa === null
          ? fill(t, "bp.m_txa_push_weight", "TXA 15 mg/kg IV/IO over 10 min (max 1g) -- record the weight for the dose. DEADLINE {deadline}.", {
              deadline: deadline ?? "",
            })
          : fill(t, "bp.m_txa_push", "TXA {dose} IV/IO over 10 min -- DEADLINE {deadline}. Follow with same dose over 8hr.", {
              dose: dose.txa,
              deadline: deadline ?? "",
            }),
      );
    }
  } else if (bleeding === "controlled") {
    m.push(t("bp.m_controlled", "Hemorrhage controlled -- monitor dressing, reassess q5 min."));
    if (txa) {
      const params = { time: injuryTime || t("bp.unknown", "unknown"), deadline: deadline ?? "+3hr" };
      if (dose.txa === "1g") {
        m.push(fill(t, "bp.m_txa_controlled", "TXA 1g IV/IO over 10 min (injury {time}, deadline {deadline}).", params));
      } else if (dose.txa === null) {
        m.push(
          fill(
            t,
            "bp.m_txa_controlled_weight",
            "TXA 15 mg/kg IV/IO over 10 min (max 1g) -- record the weight for the dose (injury {time}, deadline {deadline}).",
            params,
          ),
        );
      } else {
        m.push(
          fill(t, "bp.m_txa_controlled_dose", "TXA {dose} IV/IO over 10 min (injury {time}, deadline {deadline}).", {
            ...params,
            dose: dose.txa,
          }),
        );
      }
    }
  } else if (bleeding === "none") {
    m.push(t("bp.m_no_hemorrhage", "No active hemorrhage. Monitor for occult internal bleeding (mechanism + VS trend)."));
  } else {
    m.push(t("bp.m_not_assessed", "Hemorrhage not assessed -- check for massive bleeding now (limbs, junctions, torso)."));
  }

  const a: string[] = [];
  if (findings.airway === "obstructed") {
    a.push(
      t("bp.a_obstructed", "OBSTRUCTED -- jaw thrust / chin lift immediately. NPA if not suspected basilar skull fracture."),
      t("bp.a_cric", "If NPA fails: surgical airway (cricothyrotomy)."),
    );
  } else if (findings.airway === "compromised") {
    a.push(
      t("bp.a_npa", "NPA insertion: lubricate, insert right nostril. Consider recovery position if unconscious without spinal concern."),
    );
  } else if (findings.airway === "patent") {
    a.push(t("bp.a_patent", "Airway patent. Maintain position, reassess if LOC changes."));
  } else {
    a.push(t("bp.a_not_assessed", "Airway not assessed -- check the airway now."));
  }
  if (gcs !== null && gcs <= 8) {
    a.push(t("bp.a_gcs_low", "GCS <= 8 -- high aspiration risk. Protect airway. Consider advanced airway if resources allow."));
  }

  const r: string[] = [];
  if (findings.breathing === "absent") {
    r.push(t("bp.r_absent", "No breath sounds -- confirm airway, initiate BVM ventilation."));
  } else if (findings.tensionPneumo) {
    r.push(
      t(
        "bp.r_tension",
        "Tension pneumo suspected -- needle decompression NOW: 2nd ICS midclavicular line, 14g needle. Rush of air = confirmation.",
      ),
      t("bp.r_tension_repeat", "If no improvement: check opposite side. Repeat if air stops rushing."),
    );
  } else if (findings.openChest) {
    r.push(
      t("bp.r_open_chest", "Open chest wound -- vented chest seal preferred. Three-side seal if vented unavailable."),
      t("bp.r_open_chest_monitor", "Monitor for tension after sealing -- may need to burp seal or convert to vented."),
    );
  } else if (findings.breathing === "diminished-one") {
    r.push(
      spo2 === null
        ? t("bp.r_diminished_no_spo2", "Diminished breath sounds one side -- reassess for developing hemothorax/pneumothorax. SpO2 not assessed.")
        : fill(t, "bp.r_diminished", "Diminished breath sounds one side -- reassess for developing hemothorax/pneumothorax. SpO2 {spo2}%.", {
            spo2,
          }),
    );
  } else if (findings.breathing === "normal") {
    r.push(
      spo2 === null
        ? t("bp.r_effective_no_spo2", "Breathing effective. SpO2 not assessed. Supplemental O2 if available and SpO2 < 94%.")
        : fill(t, "bp.r_effective", "Breathing effective. SpO2 {spo2}%. Supplemental O2 if available and SpO2 < 94%.", { spo2 }),
    );
  } else {
    r.push(t("bp.r_not_assessed", "Breathing not assessed -- check chest rise and breath sounds."));
    r.push(
      spo2 === null
        ? t("bp.r_spo2_not_assessed", "SpO2 not assessed -- measure when possible.")
        : fill(t, "bp.r_spo2", "SpO2 {spo2}%. Supplemental O2 if available and SpO2 < 94%.", { spo2 }),
    );
  }

  const c: string[] = [];
  if (severe) {
    c.push(
      t(
        "bp.c_severe",
        "Large-bore IV x2 or IO. LR 1L -- titrate to SBP 80-90 mmHg (permissive hypotension). STOP fluids if SBP > 90 in penetrating torso.",
      ),
    );
    if (si !== null) {
      const sev = si > 1.4 ? t("bp.severe_tag", "-- SEVERE") : si > 1 ? t("bp.moderate_tag", "-- MODERATE") : "";
      c.push(fill(t, "bp.c_shock_index", "Shock Index: {si} {sev}", { si, sev }));
    }
  } else if (hemo === "II") {
    c.push(t("bp.c_moderate", "IV access (18g min). LR 500mL bolus, reassess. Monitor for progression."));
  } else if (vitalsTaken) {
    c.push(t("bp.c_stable", "IV access for medication administration. Maintenance fluids unless VS worsen."));
  } else {
    c.push(t("bp.c_not_assessed", "HR and SBP not assessed -- take them now; the hemorrhage class is unknown until then."));
  }

  const h: string[] = findings.hypothermiaSigns
    ? [
        t(
          "bp.h_active",
          "Active hypothermia -- remove wet clothing immediately. Insulate. Warm IV fluids. Heat packs axillae/groin (not directly on skin).",
        ),
        t("bp.h_gentle", "Handle GENTLY -- moderate/severe hypothermia carries VFib risk from jarring."),
      ]
    : [
        t(
          "bp.h_prevent",
          "Prevent hypothermia: remove wet clothing, space blanket, insulate from ground. Keep dry throughout treatment.",
        ),
      ];

  // Every line is numbered "(n) ", the form of the localised lines.
  const rx: string[] = [];
  const keyed = (key: string, fallback: string, params: Record<string, string | number> = {}) =>
    rx.push(fill(t, key, fallback, { ...params, n: rx.length + 1 }));
  const plain = (text: string) => rx.push("(" + (rx.length + 1) + ") " + text);
  const needsWeight = (drug: string) =>
    keyed("bp.rx_weight_needed", "({n}) {drug} -- weight not recorded: record the weight in kg for the dose.", { drug });
  /** A line of a weight-based dose, or the request for the weight. */
  const dosedLine = (drug: string, value: Dose, line: (dose: string) => void) => (value === null ? needsWeight(drug) : line(value));
  // Adult-only fixed doses: a child gets no adult dose, and without an age or a weight nobody
  // knows whether the patient is one.
  const adultOnly = (drug: string, line: () => void) => {
    if (dosed.group === "adult") line();
    else if (dosed.group === "child" && dosed.kg !== null)
      keyed("bp.rx_child_reference", "({n}) {drug} -- adult dose only: dose a child by weight from the paediatric reference.", { drug });
    else needsWeight(drug);
  };

  if (txa) dosedLine("TXA", dose.txa, (d) => keyed("bp.rx_txa", "({n}) TXA {dose} IV over 10 min -- then same dose over 8hr", { dose: d }));
  if (wound) {
    // The first antibiotic of the Part's order that no allergy rules out.
    if ((severe || openFracture) && allowed("Cefazolin")) {
      dosedLine("Cefazolin", dose.cefazolin, (d) => keyed("bp.rx_cefazolin", "({n}) Cefazolin {dose} IV q8h x24hr", { dose: d }));
      if (openFracture && allowed("Gentamicin")) {
        dosedLine("Gentamicin", dose.gentamicin, (d) => plain("Gentamicin " + d + " I.V. q24h × 72h"));
      }
    } else if (allowed("Amoxicillin")) {
      dosedLine("Amoxicillin", dose.amoxicillin, (d) => keyed("bp.rx_amoxicillin", "({n}) Amoxicillin {dose} PO q8h x7 days", { dose: d }));
    } else if (allowed("TMP-SMX")) {
      adultOnly("TMP-SMX", () => plain("TMP-SMX (Bactrim) 1 DS tab PO q12h × 5 days"));
    } else if (allowed("Doxycycline")) {
      adultOnly("Doxycycline", () => keyed("bp.rx_doxycycline", "({n}) Doxycycline 100mg PO q12h x7 days"));
    }
  }
  if (abdominal && allowed("Metronidazole")) {
    dosedLine("Metronidazole", dose.metronidazole, (d) => plain("Metronidazole " + d + " I.V. q8h"));
  }
  if (pain !== null && pain >= 7 && allowed("Fentanyl")) {
    dosedLine("Fentanyl", dose.fentanyl, (d) => plain("Fentanyl " + d + " I.V. PRN (naloxone at bedside)"));
  }
  if (pain !== null && pain >= 4) {
    if (allowed("Ketamine")) {
      dosedLine("Ketamine", dose.ketamine, (d) =>
        keyed("bp.rx_ketamine", "({n}) Ketamine {dose} IV PRN pain (q30min max, reassess after 3 doses)", { dose: d }),
      );
    }
    if (allowed("Ondansetron")) {
      dosedLine("Ondansetron", dose.ondansetron, (d) => keyed("bp.rx_ondansetron", "({n}) Ondansetron {dose} IV/ODT q6h PRN nausea", { dose: d }));
    }
  }
  if (pain !== null && pain >= 2 && pain < 7 && bleeding === "none" && allowed("Ketorolac")) {
    dosedLine("Ketorolac", dose.ketorolac, (d) => plain("Ketorolac " + d + " I.V./I.M. q6h PRN (max 5 days)"));
  }
  if (wound && allowed("Tetanus")) {
    // Td/Tdap is from 7 years; younger children get DTaP.
    if (dosed.years !== null && dosed.years >= 7) plain("Tetanus prophylaxis: Td/Tdap 0.5mL I.M.");
    else if (dosed.years !== null) keyed("bp.rx_tetanus_dtap", "({n}) Tetanus prophylaxis: DTaP 0.5mL I.M. (under 7 years; by immunisation status)");
    else if (dosed.group === "adult") plain("Tetanus prophylaxis: Td/Tdap 0.5mL I.M.");
    else keyed("bp.rx_tetanus_age_needed", "({n}) Tetanus prophylaxis: record the age -- DTaP under 7 years, Td/Tdap 0.5mL I.M. from 7.");
  }
  if (pregnant && bleedingPresent && allowed("Oxytocin")) {
    keyed("bp.rx_oxytocin", "({n}) Oxytocin 10U IM after placental delivery -- then 40U/1L IV infusion PRN");
  }

  const recovery: string[] = [];
  if (severe) {
    recovery.push(
      t("bp.rec_dcs", "Damage control surgery likely required. MEDEVAC to OR-capable facility immediately."),
      t("bp.rec_triad", "Lethal triad risk (hypothermia + coagulopathy + acidosis) -- aggressive prevention throughout."),
      t("bp.rec_los_long", "Expected hospital LOS: 7-21 days depending on operative course."),
    );
  } else if (hemo === "II") {
    recovery.push(
      t("bp.rec_significant", "Hemodynamically significant blood loss. Serial monitoring in facility. Expected LOS: 3-7 days."),
    );
  } else if (vitalsTaken && bleeding !== null) {
    recovery.push(
      t("bp.rec_stable", "Hemodynamically stable at time of assessment. Wound care, antibiotics, pain management. Reassess daily."),
    );
  } else {
    recovery.push(
      t("bp.rec_not_assessed", "Hemodynamic status not assessed: bleeding, HR or SBP not recorded. Reassess once they are."),
    );
  }
  if (gcs !== null && gcs > 3 && gcs <= 12) {
    recovery.push(
      fill(
        t,
        "bp.rec_tbi",
        "TBI: {gcsCat} -- neuro checks q1-2h. CT head on arrival. Avoid secondary injury (maintain SBP > 90, SpO2 > 94%).",
        { gcsCat: gcsCategory(t, gcs) },
      ),
    );
  }
  if (findings.tensionPneumo || findings.openChest || chest) {
    recovery.push(t("bp.rec_chest", "Chest injury -- CXR on arrival. Monitor for developing hemothorax. Chest tube threshold low."));
  }
  if (pregnant) {
    recovery.push(
      t("bp.rec_obstetric", "Obstetric: fetal monitoring on arrival. Maternal stabilization = fetal stabilization. OBGYN notification."),
    );
  }

  const withheld =
    withheldFor.length === 0
      ? []
      : [fill(t, "bp.withheld_allergy", "Withheld for allergy: {list}.", { list: withheldFor.join("; ") })];

  return {
    march: [
      { phase: "M", label: t("bp.phase_m", "Massive Hemorrhage"), actions: m },
      { phase: "A", label: t("bp.phase_a", "Airway"), actions: a },
      { phase: "R", label: t("bp.phase_r", "Respiration"), actions: r },
      { phase: "C", label: t("bp.phase_c", "Circulation"), actions: c },
      { phase: "H", label: t("bp.phase_h", "Hypothermia Prevention"), actions: h },
    ],
    rx,
    recovery,
    withheld,
  };
}

// ---- vital-sign flags

export interface VitalFlag {
  label: string;
  color: string;
}

const RED = "#e74c3c";
const AMBER = "#f0a500";
const GREEN = "#3fb950";
const BLUE = "#3498db";

type Rule = [test: (n: number) => boolean, key: string, fallback: string, color: string];

const NORMAL: Rule = [() => true, "intake.normal", "Normal", GREEN];

const FLAG_RULES: Record<string, Rule[]> = {
  HR: [[(n) => n > 120, "intake.tachy", "Tachy", RED], [(n) => n < 60, "intake.brady", "Brady", RED], NORMAL],
  SBP: [[(n) => n < 90, "intake.hypotensive", "Hypotensive", RED], [(n) => n < 120, "intake.normal", "Normal", GREEN], [() => true, "intake.elevated", "Elevated", AMBER]],
  RR: [[(n) => n > 30, "intake.severe", "Severe", RED], [(n) => n > 20, "intake.elevated", "Elevated", AMBER], NORMAL],
  SpO2: [[(n) => n < 90, "intake.critical", "Critical", RED], [(n) => n < 94, "intake.low", "Low", AMBER], NORMAL],
  GCS: [[(n) => n >= 13, "intake.mild", "Mild", GREEN], [(n) => n >= 9, "intake.moderate", "Moderate", AMBER], [() => true, "intake.severe", "Severe", RED]],
  "Temp(C)": [[(n) => n > 38, "intake.fever", "Fever", RED], [(n) => n < 35, "intake.hypothermia", "Hypothermia", BLUE], NORMAL],
  Pain: [[(n) => n >= 7, "intake.severe", "Severe", RED], [(n) => n >= 4, "intake.moderate", "Moderate", AMBER], [() => true, "intake.mild", "Mild", GREEN]],
};

/** The flag of a typed vital, or null for an empty, unreadable, zero or negative value. */
export function vitalSignFlag(field: string, value: string, t: Translate): VitalFlag | null {
  const n = readNumber(value);
  if (!Number.isFinite(n) || n <= 0) return null;
  const rule = FLAG_RULES[field]?.find(([test]) => test(n));
  if (!rule) return null;
  const [, key, fallback, color] = rule;
  return { label: t(key, fallback), color };
}

// ---- colours

export const priorityColors: Readonly<Record<string, string>> = {
  T1: "#e74c3c",
  T2: "#f0a500",
  T3: "#3fb950",
  T4: "#8b949e",
  "--": "#58a6ff",
};

export function priorityColor(priority: string): string {
  return Object.hasOwn(priorityColors, priority) ? priorityColors[priority]! : "#58a6ff";
}

export const statusColors: Readonly<Record<string, string>> = {
  active: "#f0a500",
  stable: "#3fb950",
  critical: "#e74c3c",
  transferred: "#8b949e",
  discharged: "#58a6ff",
};
