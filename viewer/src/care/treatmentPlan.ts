// The MARCH treatment plan worked out on the device from a stored record, the flags shown
// beside typed vital signs, and the colours of priorities and statuses. Pure functions: the
// record view recomputes the plan at every render, so nothing here is cached or written back.
import type { PatientRecord } from "../bridge";
import type { Translate } from "../i18n";

export interface MarchPhase {
  phase: "M" | "A" | "R" | "C" | "H";
  label: string;
  actions: string[];
}

export interface TreatmentPlan {
  march: MarchPhase[];
  rx: string[];
  recovery: string[];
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

const NO_FINDINGS: Findings = {
  bleeding: "none",
  airway: "patent",
  breathing: "normal",
  tensionPneumo: false,
  openChest: false,
  hypothermiaSigns: false,
};

const ADULT_WEIGHT_KG = 70;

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

/** A vital as its whole-number part, or the default when 0 or unreadable. */
function vital(value: unknown, fallback: number): number {
  const n = Math.trunc(readNumber(value));
  return Number.isFinite(n) && n !== 0 ? n : fallback;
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

/**
 * Allergy entries as typed keep their case and spaces; a rule matches an entry that equals its
 * word once trimmed, in any case, so "Penicillin" and " sulfa " both count.
 */
function allergic(allergies: unknown, word: string): boolean {
  if (!Array.isArray(allergies)) return false;
  return allergies.some((entry) => typeof entry === "string" && entry.trim().toLowerCase() === word);
}

interface Dosing {
  kg: number;
  pediatric: boolean;
}

/**
 * An age of 0 (what the intake sends for an empty field) or an unreadable age is not recorded
 * and below no bound; likewise only a recorded weight above 0 takes part in the weight test.
 */
function dosing(record: PlanRecord): Dosing {
  const weight = readNumber(record.weight);
  const recordedWeight = Number.isFinite(weight) && weight > 0 ? weight : null;
  const kg = recordedWeight ?? ADULT_WEIGHT_KG;
  const ageValue = readNumber(record.age);
  const age = Number.isFinite(ageValue) && ageValue > 0 ? ageValue : null;
  const unit = record.ageUnit || "years";
  if (unit === "months") return { kg, pediatric: age !== null && age < 144 };
  return { kg, pediatric: (age !== null && age < 12) || (recordedWeight !== null && recordedWeight < 40) };
}

// A child's mg/kg dose never exceeds the adult dose, however heavy the child.
function doses({ kg, pediatric }: Dosing) {
  const capped = (perKg: number, cap: number, round: (x: number) => number) => Math.min(round(perKg * kg), cap);
  return {
    txa: pediatric ? capped(15, 1000, whole) + "mg" : "1g",
    cefazolin: pediatric ? capped(30, 2000, whole) + "mg" : "2g",
    gentamicin: pediatric ? Math.min(tenth(2.5 * kg), whole(5 * kg)) + "mg" : whole(5 * kg) + "mg",
    amoxicillin: pediatric ? capped(25, 500, whole) + "mg" : "500mg",
    metronidazole: pediatric ? capped(7.5, 500, whole) + "mg" : "500mg",
    fentanyl: pediatric ? capped(1, 100, whole) + "mcg" : "50–100mcg",
    ondansetron: pediatric ? capped(0.1, 4, tenth) + "mg" : "4mg",
    ketorolac: pediatric ? capped(0.5, 30, tenth) + "mg" : "15–30mg",
    ketamine: tenth(0.2 * kg),
  };
}

type HemoClass = "--" | "I" | "II" | "III" | "IV";

function hemorrhageClass(bleeding: string, hr: number, sbp: number, rr: number, gcs: number): HemoClass {
  if (bleeding === "none" || hr === 0 || sbp === 0) return "--";
  if (hr >= 140 || sbp < 70 || gcs <= 8) return "IV";
  if (hr >= 120 || sbp < 90 || rr >= 30) return "III";
  if (hr >= 100 || rr >= 20) return "II";
  return "I";
}

function gcsCategory(t: Translate, gcs: number): string {
  if (gcs >= 13) return t("bp.gcs_mild", "Mild (13-15)");
  if (gcs >= 9) return t("bp.gcs_moderate", "Moderate (9-12)");
  if (gcs >= 3) return t("bp.gcs_severe", "Severe (3-8)");
  return t("bp.gcs_unknown", "Unknown");
}

function findingsOf(record: PlanRecord): Findings {
  const given = record.findings;
  if (!given || typeof given !== "object") return NO_FINDINGS;
  return { ...NO_FINDINGS, ...given };
}

export function planInputFromRecord(record: PlanRecord, t: Translate): TreatmentPlan {
  const findings = findingsOf(record);
  const vitals: Partial<Record<keyof PatientRecord["initialVitals"], unknown>> = record.initialVitals ?? {};
  const hr = vital(vitals.hr, 0);
  const sbp = vital(vitals.sbp, 0);
  const rr = vital(vitals.rr, 0);
  const spo2 = vital(vitals.spo2, 99);
  const gcs = vital(vitals.gcs, 15);
  const painValue = readNumber(vitals.pain);
  const pain = Number.isFinite(painValue) ? painValue : 0;
  const regions = Array.isArray(record.regions) ? record.regions.filter((r): r is string => typeof r === "string") : [];
  const mechanism = record.mechanism ?? "";
  const injuryTime = record.injuryTime ?? "";
  const pregnant = record.pregnant === true;
  const dose = doses(dosing(record));

  const si = hr > 0 && sbp > 0 ? tenth(hr / sbp) : null;
  const hemo = hemorrhageClass(findings.bleeding, hr, sbp, rr, gcs);
  const severe = hemo === "III" || hemo === "IV";
  const txa = hemo === "II" || severe;
  const deadline = txa && injuryTime !== "" ? clockShift(injuryTime, 180) : null;
  const region = (word: string) => regions.some((r) => r.includes(word));
  const extremity = region("Arm") || region("Leg");
  const wound = findings.bleeding !== "none" || regions.length > 0;
  const openFracture = extremity && (mechanism === "penetrating" || mechanism === "blunt");
  const abdominal = region("Abdomen") || region("Pelvis");
  const chest = region("Chest");

  const m: string[] = [];
  if (findings.bleeding === "uncontrolled") {
    m.push(
      extremity
        ? t("bp.m_tourniquet", "Apply tourniquet -- high and tight, 2-3 in proximal to wound. Write time on tourniquet.")
        : t("bp.m_pack_wound", "Pack wound: hemostatic gauze (Combat Gauze), direct pressure 3 min minimum."),
    );
    if (txa) {
      m.push(
        fill(t, "bp.m_txa_push", "TXA {dose} IV/IO over 10 min -- DEADLINE {deadline}. Follow with same dose over 8hr.", {
          dose: dose.txa,
          deadline: deadline ?? "",
        }),
      );
    }
  } else if (findings.bleeding === "controlled") {
    m.push(t("bp.m_controlled", "Hemorrhage controlled -- monitor dressing, reassess q5 min."));
    if (txa) {
      m.push(
        fill(t, "bp.m_txa_controlled", "TXA 1g IV/IO over 10 min (injury {time}, deadline {deadline}).", {
          time: injuryTime || t("bp.unknown", "unknown"),
          deadline: deadline ?? "+3hr",
        }),
      );
    }
  } else {
    m.push(t("bp.m_no_hemorrhage", "No active hemorrhage. Monitor for occult internal bleeding (mechanism + VS trend)."));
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
  } else {
    a.push(t("bp.a_patent", "Airway patent. Maintain position, reassess if LOC changes."));
  }
  if (gcs <= 8) {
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
      fill(t, "bp.r_diminished", "Diminished breath sounds one side -- reassess for developing hemothorax/pneumothorax. SpO2 {spo2}%.", {
        spo2,
      }),
    );
  } else {
    r.push(fill(t, "bp.r_effective", "Breathing effective. SpO2 {spo2}%. Supplemental O2 if available and SpO2 < 94%.", { spo2 }));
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
  } else {
    c.push(t("bp.c_stable", "IV access for medication administration. Maintenance fluids unless VS worsen."));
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

  const rx: string[] = [];
  const keyed = (key: string, fallback: string, params: Record<string, string | number> = {}) =>
    rx.push(fill(t, key, fallback, { ...params, n: rx.length + 1 }));
  const plain = (text: string) => rx.push(rx.length + 1 + ". " + text);
  const penicillin = allergic(record.allergies, "penicillin");
  const sulfa = allergic(record.allergies, "sulfa");

  if (txa) keyed("bp.rx_txa", "({n}) TXA {dose} IV over 10 min -- then same dose over 8hr", { dose: dose.txa });
  if (wound && !penicillin && (severe || openFracture)) {
    keyed("bp.rx_cefazolin", "({n}) Cefazolin {dose} IV q8h x24hr", { dose: dose.cefazolin });
    if (openFracture) plain("Gentamicin " + dose.gentamicin + " I.V. q24h × 72h");
  } else if (wound && !penicillin) {
    keyed("bp.rx_amoxicillin", "({n}) Amoxicillin {dose} PO q8h x7 days", { dose: dose.amoxicillin });
  } else if (wound && !sulfa) {
    plain("TMP-SMX (Bactrim) 1 DS tab PO q12h × 5 days");
  } else if (wound) {
    keyed("bp.rx_doxycycline", "({n}) Doxycycline 100mg PO q12h x7 days");
  }
  if (abdominal) plain("Metronidazole " + dose.metronidazole + " I.V. q8h");
  if (pain >= 7 && !allergic(record.allergies, "opioid")) plain("Fentanyl " + dose.fentanyl + " I.V. PRN (naloxone at bedside)");
  if (pain >= 4) {
    keyed("bp.rx_ketamine", "({n}) Ketamine {dose} IV PRN pain (q30min max, reassess after 3 doses)", {
      dose: dose.ketamine + "mg",
    });
    keyed("bp.rx_ondansetron", "({n}) Ondansetron {dose} IV/ODT q6h PRN nausea", { dose: dose.ondansetron });
  }
  if (pain >= 2 && pain < 7 && !allergic(record.allergies, "nsaid") && findings.bleeding === "none") {
    plain("Ketorolac " + dose.ketorolac + " I.V./I.M. q6h PRN (max 5 days)");
  }
  if (wound) plain("Tetanus prophylaxis: Td/Tdap 0.5mL I.M.");
  if (pregnant && findings.bleeding !== "none") {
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
  } else {
    recovery.push(
      t("bp.rec_stable", "Hemodynamically stable at time of assessment. Wound care, antibiotics, pain management. Reassess daily."),
    );
  }
  if (gcs > 3 && gcs <= 12) {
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
