// The plan worked out from stored records, the flags of typed vitals and the colour tables.
import { describe, expect, it } from "vitest";
import englishFile from "../../public/locales/en.json";
import type { PatientRecord } from "../bridge";
import { lookup, type Translate } from "../i18n";
import {
  planInputFromRecord,
  priorityColor,
  priorityColors,
  statusColors,
  vitalSignFlag,
  type Findings,
  type TreatmentPlan,
} from "./treatmentPlan";

const en: Translate = (key, arg) => lookup([englishFile], key, arg);

// A record as `get_patient` returns one made by the care intake: every field present.
const STORED: PatientRecord = {
  id: "PAT-20261220-010000123-a1b",
  name: "Ana",
  age: 0,
  ageUnit: "years",
  sex: "U",
  weight: 0,
  pregnant: false,
  allergies: [],
  dietaryProfile: { diet: "Regular", foodAllergies: [], restrictions: [], texture: "Regular", feedingAssistance: false, notes: "" },
  admittedAt: "2026-12-20T01:00:00.123Z",
  injuryTime: "2026-12-20T01:00:00.123Z",
  mechanism: "Fieldkit intake",
  regions: [],
  wardId: "",
  roomNumber: "",
  status: "active",
  triage: { priority: "routine", priorityLabel: "Fieldkit support", hemoClass: "", gcsCat: "" },
  initialVitals: { hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0 },
  plan: { march: [], drugs: [], rx: [], recovery: [], escalate: [] },
  events: [],
  notes: "",
  noteEntries: [],
  attachmentNames: [],
  nextOfKin: "",
  spokenLanguage: "en",
  publicOptIn: false,
};

type Change = Partial<Omit<PatientRecord, "initialVitals">> & {
  vitals?: Partial<PatientRecord["initialVitals"]>;
  findings?: Partial<Findings>;
};

function stored({ vitals, ...fields }: Change = {}) {
  return { ...STORED, ...fields, initialVitals: { ...STORED.initialVitals, ...vitals } };
}

const NEEDS = { regions: ["Medical check", "Food"], mechanism: "Needs: Medical check, Food" };
const ADULT = { age: 30, weight: 70 };
// findings and vitals a clinician recorded as unremarkable
const ASSESSED: Partial<Findings> = { bleeding: "none", airway: "patent", breathing: "normal" };
const CALM = { hr: 80, sbp: 120 };

const M_NONE = "No active hemorrhage. Monitor for occult internal bleeding (mechanism + VS trend).";
const M_NOT = "Hemorrhage not assessed -- check for massive bleeding now (limbs, junctions, torso).";
const M_PACK = "Pack wound: hemostatic gauze (Combat Gauze), direct pressure 3 min minimum.";
const M_TOURNIQUET = "Apply tourniquet -- high and tight, 2-3 in proximal to wound. Write time on tourniquet.";
const M_CONTROLLED = "Hemorrhage controlled -- monitor dressing, reassess q5 min.";
const A_PATENT = "Airway patent. Maintain position, reassess if LOC changes.";
const A_NOT = "Airway not assessed -- check the airway now.";
const A_GCS_LOW = "GCS <= 8 -- high aspiration risk. Protect airway. Consider advanced airway if resources allow.";
const R_NOT = "Breathing not assessed -- check chest rise and breath sounds.";
const SPO2_NOT = "SpO2 not assessed -- measure when possible.";
const C_STABLE = "IV access for medication administration. Maintenance fluids unless VS worsen.";
const C_NOT = "HR and SBP not assessed -- take them now; the hemorrhage class is unknown until then.";
const C_SEVERE =
  "Large-bore IV x2 or IO. LR 1L -- titrate to SBP 80-90 mmHg (permissive hypotension). STOP fluids if SBP > 90 in penetrating torso.";
const H_PREVENT = "Prevent hypothermia: remove wet clothing, space blanket, insulate from ground. Keep dry throughout treatment.";
const REC_STABLE = "Hemodynamically stable at time of assessment. Wound care, antibiotics, pain management. Reassess daily.";
const REC_NOT = "Hemodynamic status not assessed: bleeding, HR or SBP not recorded. Reassess once they are.";
const REC_CHEST = "Chest injury -- CXR on arrival. Monitor for developing hemothorax. Chest tube threshold low.";
const REC_SEVERE = [
  "Damage control surgery likely required. MEDEVAC to OR-capable facility immediately.",
  "Lethal triad risk (hypothermia + coagulopathy + acidosis) -- aggressive prevention throughout.",
  "Expected hospital LOS: 7-21 days depending on operative course.",
];
const TETANUS = (n: number) => `(${n}) Tetanus prophylaxis: Td/Tdap 0.5mL I.M.`;
const DTAP = (n: number) => `(${n}) Tetanus prophylaxis: DTaP 0.5mL I.M. (under 7 years; by immunisation status)`;
const AMOXICILLIN = (n: number, dose: string) => `(${n}) Amoxicillin ${dose} PO q8h x7 days`;
const TMP_SMX = (n: number) => `(${n}) TMP-SMX (Bactrim) 1 DS tab PO q12h × 5 days`;
const DOXYCYCLINE = (n: number) => `(${n}) Doxycycline 100mg PO q12h x7 days`;
const KETAMINE = (n: number, dose: string) => `(${n}) Ketamine ${dose} IV PRN pain (q30min max, reassess after 3 doses)`;
const ONDANSETRON = (n: number, dose: string) => `(${n}) Ondansetron ${dose} IV/ODT q6h PRN nausea`;
const FENTANYL = (n: number, dose: string) => `(${n}) Fentanyl ${dose} I.V. PRN (naloxone at bedside)`;
const KETOROLAC = (n: number, dose: string) => `(${n}) Ketorolac ${dose} I.V./I.M. q6h PRN (max 5 days)`;
const WEIGHT = (n: number, drug: string) => `(${n}) ${drug} -- weight not recorded: record the weight in kg for the dose.`;

type Part = "M" | "A" | "R" | "C" | "H" | "rx" | "recovery" | "withheld";

function parts(plan: TreatmentPlan, wanted: Part[]): Partial<Record<Part, string[]>> {
  const out: Partial<Record<Part, string[]>> = {};
  for (const part of wanted) {
    out[part] =
      part === "rx" || part === "recovery" || part === "withheld" ? plan[part] : plan.march.find((p) => p.phase === part)!.actions;
  }
  return out;
}

// A vitals entry of the care log as the form stores it: the typed values in `data`.
const logged = (minutes: number, data: Record<string, string>) => ({
  id: "EVT-" + minutes,
  timestamp: new Date(Date.parse(STORED.admittedAt) + minutes * 60_000).toISOString(),
  type: "vitals" as const,
  summary: Object.entries(data)
    .map(([key, value]) => key + ": " + value)
    .join(" | "),
  data,
});

describe("planInputFromRecord", () => {
  it("says what was not assessed for a record without findings or vitals, and prescribes nothing", () => {
    expect(planInputFromRecord(stored(), en)).toEqual({
      march: [
        { phase: "M", label: "Massive Hemorrhage", actions: [M_NOT] },
        { phase: "A", label: "Airway", actions: [A_NOT] },
        { phase: "R", label: "Respiration", actions: [R_NOT, SPO2_NOT] },
        { phase: "C", label: "Circulation", actions: [C_NOT] },
        { phase: "H", label: "Hypothermia Prevention", actions: [H_PREVENT] },
      ],
      rx: [],
      recovery: [REC_NOT],
      withheld: [],
    });
  });

  it("keeps the Part's plan for a patient assessed as unremarkable", () => {
    expect(planInputFromRecord(stored({ ...ADULT, findings: ASSESSED, vitals: { ...CALM, spo2: 98, gcs: 15 } }), en)).toEqual({
      march: [
        { phase: "M", label: "Massive Hemorrhage", actions: [M_NONE] },
        { phase: "A", label: "Airway", actions: [A_PATENT] },
        { phase: "R", label: "Respiration", actions: ["Breathing effective. SpO2 98%. Supplemental O2 if available and SpO2 < 94%."] },
        { phase: "C", label: "Circulation", actions: [C_STABLE] },
        { phase: "H", label: "Hypothermia Prevention", actions: [H_PREVENT] },
      ],
      rx: [],
      recovery: [REC_STABLE],
      withheld: [],
    });
  });

  // The casualties a clinician tried: each row a stored record and the parts of the plan it decides.
  const casualties: [string, Change, Partial<Record<Part, string[]>>][] = [
    ["registered for needs only: no wound, no drug", { ...NEEDS }, { M: [M_NOT], rx: [], withheld: [] }],
    ["registered for drinking water only", { regions: ["Drinking water"], mechanism: "Needs: Drinking water" }, { rx: [] }],
    [
      "a wound with allergies Amoxicillin and Ibuprofen, moderate pain",
      { ...ADULT, regions: ["Left Arm"], allergies: ["Amoxicillin", "Ibuprofen"], findings: ASSESSED, vitals: { pain: 5 } },
      {
        rx: [TMP_SMX(1), KETAMINE(2, "14mg"), ONDANSETRON(3, "4mg"), TETANUS(4)],
        withheld: ["Withheld for allergy: Amoxicillin (Amoxicillin); Ketorolac (Ibuprofen)."],
      },
    ],
    [
      "severe pain with allergies Penicillin allergy, morphine, Fentanyl",
      { ...ADULT, regions: ["Right Leg"], allergies: ["Penicillin allergy", "morphine", "Fentanyl"], vitals: { pain: 8 } },
      {
        rx: [TMP_SMX(1), KETAMINE(2, "14mg"), ONDANSETRON(3, "4mg"), TETANUS(4)],
        withheld: ["Withheld for allergy: Amoxicillin (Penicillin allergy); Fentanyl (morphine)."],
      },
    ],
    [
      "a bleeding 3-year-old without a weight: the weight is asked for, no adult dose",
      { age: 3, injuryTime: "10:00", regions: ["Left Leg"], findings: { bleeding: "uncontrolled" }, vitals: { hr: 150, sbp: 80 } },
      {
        M: [M_TOURNIQUET, "TXA 15 mg/kg IV/IO over 10 min (max 1g) -- record the weight for the dose. DEADLINE 13:00."],
        C: [C_SEVERE, "Shock Index: 1.9 -- SEVERE"],
        rx: [WEIGHT(1, "TXA"), WEIGHT(2, "Cefazolin"), DTAP(3)],
      },
    ],
    [
      "the same child at 12 kg: the MARCH line takes the computed TXA dose",
      { age: 3, weight: 12, injuryTime: "10:00", regions: ["Left Leg"], findings: { bleeding: "uncontrolled" }, vitals: { hr: 150, sbp: 80 } },
      {
        M: [M_TOURNIQUET, "TXA 180mg IV/IO over 10 min -- DEADLINE 13:00. Follow with same dose over 8hr."],
        rx: ["(1) TXA 180mg IV over 10 min -- then same dose over 8hr", "(2) Cefazolin 360mg IV q8h x24hr", DTAP(3)],
      },
    ],
    [
      "the child at 12 kg, bleeding controlled",
      { age: 3, weight: 12, injuryTime: "10:00", findings: { bleeding: "controlled" }, vitals: { hr: 150, sbp: 80 } },
      { M: [M_CONTROLLED, "TXA 180mg IV/IO over 10 min (injury 10:00, deadline 13:00)."] },
    ],
    [
      "the child without a weight, bleeding controlled",
      { age: 3, injuryTime: "10:00", findings: { bleeding: "controlled" }, vitals: { hr: 150, sbp: 80, pain: 8 } },
      {
        M: [M_CONTROLLED, "TXA 15 mg/kg IV/IO over 10 min (max 1g) -- record the weight for the dose (injury 10:00, deadline 13:00)."],
        rx: [
          WEIGHT(1, "TXA"),
          WEIGHT(2, "Cefazolin"),
          WEIGHT(3, "Fentanyl"),
          WEIGHT(4, "Ketamine"),
          WEIGHT(5, "Ondansetron"),
          DTAP(6),
        ],
      },
    ],
    [
      "an adult bleeding with vitals logged after intake: the latest readings decide",
      {
        ...ADULT,
        findings: { bleeding: "uncontrolled" },
        // the store keeps the newest first
        events: [logged(10, { HR: "128", SBP: "84", SpO2: "93" }), logged(5, { HR: "96", SBP: "122", RR: "18" })],
      },
      {
        M: [M_PACK, "TXA 1g IV/IO over 10 min -- DEADLINE +3hr. Follow with same dose over 8hr."],
        R: [R_NOT, "SpO2 93%. Supplemental O2 if available and SpO2 < 94%."],
        C: [C_SEVERE, "Shock Index: 1.5 -- SEVERE"],
        rx: ["(1) TXA 1g IV over 10 min -- then same dose over 8hr", "(2) Cefazolin 2g IV q8h x24hr", TETANUS(3)],
        recovery: REC_SEVERE,
      },
    ],
  ];

  // Rows of the Part's own rules that it gets right, with the findings they rely on recorded.
  const cases: [string, Change, Partial<Record<Part, string[]>>][] = [
    [
      "uncontrolled bleeding at HR 130, SBP 100, injured 23:15: TXA with the deadline past midnight",
      { ...ADULT, injuryTime: "23:15", findings: { bleeding: "uncontrolled" }, vitals: { hr: 130, sbp: 100 } },
      {
        M: [M_PACK, "TXA 1g IV/IO over 10 min -- DEADLINE 02:15. Follow with same dose over 8hr."],
        C: [C_SEVERE, "Shock Index: 1.3 -- MODERATE"],
        rx: ["(1) TXA 1g IV over 10 min -- then same dose over 8hr", "(2) Cefazolin 2g IV q8h x24hr", TETANUS(3)],
        recovery: REC_SEVERE,
      },
    ],
    [
      "injured 14:30: deadline 17:30",
      { ...ADULT, injuryTime: "14:30", findings: { bleeding: "uncontrolled" }, vitals: { hr: 130, sbp: 100 } },
      { M: [M_PACK, "TXA 1g IV/IO over 10 min -- DEADLINE 17:30. Follow with same dose over 8hr."] },
    ],
    [
      "an ISO injury time: deadline +3hr",
      { ...ADULT, findings: { bleeding: "uncontrolled" }, vitals: { hr: 130, sbp: 100 } },
      { M: [M_PACK, "TXA 1g IV/IO over 10 min -- DEADLINE +3hr. Follow with same dose over 8hr."] },
    ],
    [
      "no injury time, uncontrolled: an empty deadline",
      { ...ADULT, injuryTime: "", findings: { bleeding: "uncontrolled" }, vitals: { hr: 130, sbp: 100 } },
      { M: [M_PACK, "TXA 1g IV/IO over 10 min -- DEADLINE . Follow with same dose over 8hr."] },
    ],
    [
      "no injury time, controlled: unknown and +3hr",
      { ...ADULT, injuryTime: "", findings: { bleeding: "controlled" }, vitals: { hr: 130, sbp: 100 } },
      { M: [M_CONTROLLED, "TXA 1g IV/IO over 10 min (injury unknown, deadline +3hr)."] },
    ],
    [
      "class II (HR 105): the controlled TXA line with the injury time, moderate fluids",
      { ...ADULT, injuryTime: "08:05", findings: { bleeding: "controlled" }, vitals: { hr: 105, sbp: 120 } },
      {
        M: [M_CONTROLLED, "TXA 1g IV/IO over 10 min (injury 08:05, deadline 11:05)."],
        C: ["IV access (18g min). LR 500mL bolus, reassess. Monitor for progression."],
        recovery: ["Hemodynamically significant blood loss. Serial monitoring in facility. Expected LOS: 3-7 days."],
      },
    ],
    [
      "bleeding without a heart rate: class --, no TXA, circulation not assessed, still a wound",
      { ...ADULT, findings: { bleeding: "controlled" }, vitals: { sbp: 80, pain: 5 } },
      {
        M: [M_CONTROLLED],
        C: [C_NOT],
        rx: [AMOXICILLIN(1, "500mg"), KETAMINE(2, "14mg"), ONDANSETRON(3, "4mg"), TETANUS(4)],
        recovery: [REC_NOT],
      },
    ],
    [
      "an arm, blunt, adult 70 kg: cefazolin then gentamicin",
      { ...ADULT, regions: ["Arm"], mechanism: "blunt" },
      { M: [M_NOT], rx: ["(1) Cefazolin 2g IV q8h x24hr", "(2) Gentamicin 350mg I.V. q24h × 72h", TETANUS(3)] },
    ],
    [
      "TXA and open-fracture risk: one numbering for every line",
      { ...ADULT, regions: ["Left Leg"], mechanism: "penetrating", findings: { bleeding: "uncontrolled" }, vitals: { hr: 110, sbp: 120 } },
      {
        M: [M_TOURNIQUET, "TXA 1g IV/IO over 10 min -- DEADLINE +3hr. Follow with same dose over 8hr."],
        rx: [
          "(1) TXA 1g IV over 10 min -- then same dose over 8hr",
          "(2) Cefazolin 2g IV q8h x24hr",
          "(3) Gentamicin 350mg I.V. q24h × 72h",
          TETANUS(4),
        ],
      },
    ],
    [
      "an adult without a weight: fixed doses given, weight-based ones asked for",
      { age: 30, regions: ["Arm"], mechanism: "blunt", findings: ASSESSED, vitals: { pain: 5 } },
      {
        rx: [
          "(1) Cefazolin 2g IV q8h x24hr",
          WEIGHT(2, "Gentamicin"),
          WEIGHT(3, "Ketamine"),
          ONDANSETRON(4, "4mg"),
          KETOROLAC(5, "15–30mg"),
          TETANUS(6),
        ],
      },
    ],
    [
      "allergies penicillin and Sulfa with a wound: doxycycline, and the line says why",
      { ...ADULT, regions: ["Arm"], allergies: ["penicillin", "Sulfa"] },
      { rx: [DOXYCYCLINE(1), TETANUS(2)], withheld: ["Withheld for allergy: Amoxicillin (penicillin); TMP-SMX (Sulfa)."] },
    ],
    [
      "Penicillin with a capital P, open-fracture risk: neither cefazolin nor amoxicillin",
      { ...ADULT, regions: ["Arm"], mechanism: "blunt", allergies: ["Penicillin"] },
      { rx: [TMP_SMX(1), TETANUS(2)], withheld: ["Withheld for allergy: Cefazolin (Penicillin); Amoxicillin (Penicillin)."] },
    ],
    [
      "entries with spaces and capitals match",
      { ...ADULT, regions: ["Arm"], allergies: [" sulfa ", "PENICILLIN "] },
      { rx: [DOXYCYCLINE(1), TETANUS(2)], withheld: ["Withheld for allergy: Amoxicillin (PENICILLIN); TMP-SMX (sulfa)."] },
    ],
    [
      "a class word inside an entry matches",
      { ...ADULT, regions: ["Arm"], allergies: ["penicillin-like rash"] },
      { rx: [TMP_SMX(1), TETANUS(2)], withheld: ["Withheld for allergy: Amoxicillin (penicillin-like rash)."] },
    ],
    [
      "every oral antibiotic ruled out: none given, all named",
      { ...ADULT, regions: ["Arm"], allergies: ["Penicillins", "sulfonamides", "doxycycline"] },
      { rx: [TETANUS(1)], withheld: ["Withheld for allergy: Amoxicillin (Penicillins); TMP-SMX (sulfonamides); Doxycycline (doxycycline)."] },
    ],
    [
      "an allergy to something else withholds nothing",
      { ...ADULT, regions: ["Arm"], allergies: ["Latex", "peanuts"] },
      { rx: [AMOXICILLIN(1, "500mg"), TETANUS(2)], withheld: [] },
    ],
    [
      "a child with both oral antibiotics of choice ruled out gets no adult tablet",
      { age: 4, weight: 16, regions: ["Arm"], allergies: ["penicillin"] },
      { rx: ["(1) TMP-SMX -- adult dose only: dose a child by weight from the paediatric reference.", DTAP(2)] },
    ],
    ["age 10 at 30 kg: the child's dose capped at 500mg, Td/Tdap from 7", { age: 10, weight: 30, regions: ["Arm"] }, { rx: [AMOXICILLIN(1, "500mg"), TETANUS(2)] }],
    ["age 4 at 16 kg: 25 mg/kg, DTaP", { age: 4, weight: 16, regions: ["Arm"] }, { rx: [AMOXICILLIN(1, "400mg"), DTAP(2)] }],
    [
      "a wound with neither age nor weight: the weight and the age are asked for",
      { regions: ["Arm"] },
      { rx: [WEIGHT(1, "Amoxicillin"), "(2) Tetanus prophylaxis: record the age -- DTaP under 7 years, Td/Tdap 0.5mL I.M. from 7."] },
    ],
    [
      "pain 7, adult: fentanyl, ketamine, ondansetron, no ketorolac",
      { ...ADULT, findings: ASSESSED, vitals: { pain: 7 } },
      { rx: [FENTANYL(1, "50–100mcg"), KETAMINE(2, "14mg"), ONDANSETRON(3, "4mg")] },
    ],
    [
      "pain 4: ketamine, ondansetron and ketorolac",
      { ...ADULT, findings: ASSESSED, vitals: { pain: 4 } },
      { rx: [KETAMINE(1, "14mg"), ONDANSETRON(2, "4mg"), KETOROLAC(3, "15–30mg")] },
    ],
    ["pain 2: ketorolac only", { ...ADULT, findings: ASSESSED, vitals: { pain: 2 } }, { rx: [KETOROLAC(1, "15–30mg")] }],
    ["pain 2 with bleeding not assessed: no NSAID", { ...ADULT, vitals: { pain: 2 } }, { rx: [] }],
    ["pain 1: nothing", { ...ADULT, findings: ASSESSED, vitals: { pain: 1 } }, { rx: [] }],
    [
      "opioid allergy typed as ' Opioid ': no fentanyl",
      { ...ADULT, allergies: [" Opioid "], vitals: { pain: 8 } },
      { rx: [KETAMINE(1, "14mg"), ONDANSETRON(2, "4mg")], withheld: ["Withheld for allergy: Fentanyl (Opioid)."] },
    ],
    [
      "NSAID allergy: no ketorolac",
      { ...ADULT, allergies: ["NSAIDs"], findings: ASSESSED, vitals: { pain: 5 } },
      { rx: [KETAMINE(1, "14mg"), ONDANSETRON(2, "4mg")], withheld: ["Withheld for allergy: Ketorolac (NSAIDs)."] },
    ],
    [
      "age 150 months at 20 kg: the weight makes it a child's dose",
      { age: 150, ageUnit: "months", weight: 20, vitals: { pain: 7 } },
      { rx: [FENTANYL(1, "20mcg"), KETAMINE(2, "4mg"), ONDANSETRON(3, "2mg")] },
    ],
    [
      "age 150 months at 45 kg is an adult",
      { age: 150, ageUnit: "months", weight: 45, vitals: { pain: 7 } },
      { rx: [FENTANYL(1, "50–100mcg"), KETAMINE(2, "9mg"), ONDANSETRON(3, "4mg")] },
    ],
    [
      "age 30 years at 39 kg is pediatric",
      { age: 30, weight: 39, vitals: { pain: 7 } },
      { rx: [FENTANYL(1, "39mcg"), KETAMINE(2, "7.8mg"), ONDANSETRON(3, "3.9mg")] },
    ],
    [
      "no age and no weight: every dose waits for the weight",
      { vitals: { pain: 7 } },
      { rx: [WEIGHT(1, "Fentanyl"), WEIGHT(2, "Ketamine"), WEIGHT(3, "Ondansetron")] },
    ],
    [
      "no age, 20 kg: pediatric by weight",
      { weight: 20, vitals: { pain: 7 } },
      { rx: [FENTANYL(1, "20mcg"), KETAMINE(2, "4mg"), ONDANSETRON(3, "2mg")] },
    ],
    [
      "a heavy child: every mg/kg dose stops at the adult dose",
      {
        age: 5,
        weight: 100,
        regions: ["Arm", "Abdomen"],
        mechanism: "blunt",
        findings: { bleeding: "uncontrolled" },
        vitals: { hr: 130, sbp: 100, pain: 8 },
      },
      {
        M: [M_TOURNIQUET, "TXA 1000mg IV/IO over 10 min -- DEADLINE +3hr. Follow with same dose over 8hr."],
        rx: [
          "(1) TXA 1000mg IV over 10 min -- then same dose over 8hr",
          "(2) Cefazolin 2000mg IV q8h x24hr",
          "(3) Gentamicin 250mg I.V. q24h × 72h",
          "(4) Metronidazole 500mg I.V. q8h",
          FENTANYL(5, "100mcg"),
          KETAMINE(6, "20mg"),
          ONDANSETRON(7, "4mg"),
          DTAP(8),
        ],
      },
    ],
    [
      "a heavy child in moderate pain: ketorolac capped at 30mg",
      { age: 5, weight: 100, findings: ASSESSED, vitals: { pain: 5 } },
      { rx: [KETAMINE(1, "20mg"), ONDANSETRON(2, "4mg"), KETOROLAC(3, "30mg")] },
    ],
    [
      "GCS 8: aspiration line and a severe TBI note",
      { findings: ASSESSED, vitals: { ...CALM, gcs: 8 } },
      {
        A: [A_PATENT, A_GCS_LOW],
        recovery: [
          REC_STABLE,
          "TBI: Severe (3-8) -- neuro checks q1-2h. CT head on arrival. Avoid secondary injury (maintain SBP > 90, SpO2 > 94%).",
        ],
      },
    ],
    [
      "GCS 10: a moderate TBI note",
      { findings: ASSESSED, vitals: { ...CALM, gcs: 10 } },
      {
        A: [A_PATENT],
        recovery: [
          REC_STABLE,
          "TBI: Moderate (9-12) -- neuro checks q1-2h. CT head on arrival. Avoid secondary injury (maintain SBP > 90, SpO2 > 94%).",
        ],
      },
    ],
    ["GCS 13: neither", { findings: ASSESSED, vitals: { ...CALM, gcs: 13 } }, { A: [A_PATENT], recovery: [REC_STABLE] }],
    ["GCS 3: the airway line but no TBI note", { findings: ASSESSED, vitals: { ...CALM, gcs: 3 } }, { A: [A_PATENT, A_GCS_LOW], recovery: [REC_STABLE] }],
    ["GCS not recorded: neither, and no aspiration line", { findings: ASSESSED, vitals: CALM }, { A: [A_PATENT], recovery: [REC_STABLE] }],
    [
      "shock index 1.4: moderate",
      { ...ADULT, findings: { bleeding: "controlled" }, vitals: { hr: 140, sbp: 100 } },
      { C: [C_SEVERE, "Shock Index: 1.4 -- MODERATE"] },
    ],
    [
      "shock index 1.5: severe",
      { ...ADULT, findings: { bleeding: "controlled" }, vitals: { hr: 150, sbp: 100 } },
      { C: [C_SEVERE, "Shock Index: 1.5 -- SEVERE"] },
    ],
    [
      "shock index 1.0: no severity",
      { ...ADULT, findings: { bleeding: "controlled" }, vitals: { hr: 120, sbp: 120 } },
      { C: [C_SEVERE, "Shock Index: 1 "] },
    ],
    [
      "chest and pregnant, no bleeding: chest and obstetric notes, no oxytocin",
      { ...ADULT, regions: ["Chest"], pregnant: true, findings: ASSESSED, vitals: CALM },
      {
        recovery: [REC_STABLE, REC_CHEST, "Obstetric: fetal monitoring on arrival. Maternal stabilization = fetal stabilization. OBGYN notification."],
        rx: [AMOXICILLIN(1, "500mg"), TETANUS(2)],
      },
    ],
    [
      "pregnant with bleeding: oxytocin last",
      { ...ADULT, pregnant: true, findings: { bleeding: "controlled" } },
      { rx: [AMOXICILLIN(1, "500mg"), TETANUS(2), "(3) Oxytocin 10U IM after placental delivery -- then 40U/1L IV infusion PRN"] },
    ],
    [
      "obstructed airway, one side diminished, SpO2 97.6 read as 97",
      { findings: { airway: "obstructed", breathing: "diminished-one" }, vitals: { spo2: 97.6 } },
      {
        A: [
          "OBSTRUCTED -- jaw thrust / chin lift immediately. NPA if not suspected basilar skull fracture.",
          "If NPA fails: surgical airway (cricothyrotomy).",
        ],
        R: ["Diminished breath sounds one side -- reassess for developing hemothorax/pneumothorax. SpO2 97%."],
      },
    ],
    [
      "breathing assessed, SpO2 not: no saturation is made up",
      { findings: { breathing: "diminished-one" } },
      { R: ["Diminished breath sounds one side -- reassess for developing hemothorax/pneumothorax. SpO2 not assessed."] },
    ],
    [
      "breathing normal, SpO2 not measured",
      { findings: { breathing: "normal" } },
      { R: ["Breathing effective. SpO2 not assessed. Supplemental O2 if available and SpO2 < 94%."] },
    ],
    [
      "compromised airway, tension pneumothorax before an open chest, hypothermia",
      { findings: { airway: "compromised", tensionPneumo: true, openChest: true, hypothermiaSigns: true } },
      {
        A: ["NPA insertion: lubricate, insert right nostril. Consider recovery position if unconscious without spinal concern."],
        R: [
          "Tension pneumo suspected -- needle decompression NOW: 2nd ICS midclavicular line, 14g needle. Rush of air = confirmation.",
          "If no improvement: check opposite side. Repeat if air stops rushing.",
        ],
        H: [
          "Active hypothermia -- remove wet clothing immediately. Insulate. Warm IV fluids. Heat packs axillae/groin (not directly on skin).",
          "Handle GENTLY -- moderate/severe hypothermia carries VFib risk from jarring.",
        ],
        recovery: [REC_NOT, REC_CHEST],
      },
    ],
    [
      "an open chest alone",
      { findings: { openChest: true } },
      {
        R: [
          "Open chest wound -- vented chest seal preferred. Three-side seal if vented unavailable.",
          "Monitor for tension after sealing -- may need to burp seal or convert to vented.",
        ],
        recovery: [REC_NOT, REC_CHEST],
      },
    ],
    [
      "absent breathing comes first",
      { findings: { breathing: "absent", tensionPneumo: true } },
      { R: ["No breath sounds -- confirm airway, initiate BVM ventilation."] },
    ],
  ];

  it.each([...casualties, ...cases])("%s", (_name, change, expected) => {
    const plan = planInputFromRecord(stored(change), en);
    expect(parts(plan, Object.keys(expected) as Part[])).toEqual(expected);
    expect(plan.march.map((p) => p.phase)).toEqual(["M", "A", "R", "C", "H"]);
  });

  it("takes its texts from the lookup it is given, placeholders filled", () => {
    const es = { "bp.rx_amoxicillin": "({n}) Amoxicilina {dose} VO c/8h", "bp.phase_m": "Hemorragia masiva" };
    const t: Translate = (key, arg) => lookup([es, englishFile], key, arg);
    const plan = planInputFromRecord(stored({ ...ADULT, regions: ["Arm"], findings: ASSESSED }), t);
    expect(plan.rx).toEqual(["(1) Amoxicilina 500mg VO c/8h", TETANUS(2)]);
    expect(plan.march[0]).toEqual({ phase: "M", label: "Hemorragia masiva", actions: [M_NONE] });
  });

  it("does not read the record's stored plan, nor change the record", () => {
    const record = stored({ ...ADULT, regions: ["Arm"], plan: { march: [], drugs: [], rx: ["stale"], recovery: ["stale"], escalate: [] } });
    const before = JSON.stringify(record);
    expect(planInputFromRecord(record, en).rx).toEqual([AMOXICILLIN(1, "500mg"), TETANUS(2)]);
    expect(JSON.stringify(record)).toBe(before);
  });

  // The speed goal (1,000 records well under 100 ms) is reported, not asserted: a loaded
  // machine must not fail the suite.
  it("works out a plan for each of 1,000 varied records", () => {
    const records = Array.from({ length: 1000 }, (_, i) =>
      stored({
        age: i % 90,
        ageUnit: i % 7 === 0 ? "months" : "years",
        weight: (i * 13) % 120,
        pregnant: i % 11 === 0,
        allergies: [["penicillin"], ["Sulfa", " penicillin "], [], ["opioid", "NSAID"]][i % 4]!,
        regions: [["Arm"], ["Chest", "Abdomen"], [], ["Medical check", "Food"], ["Left Leg", "Pelvis"]][i % 5]!,
        mechanism: ["blunt", "penetrating", "Needs: Food"][i % 3]!,
        injuryTime: ["23:15", "", "2026-12-20T01:00:00.123Z"][i % 3]!,
        findings: [{ bleeding: "uncontrolled" }, { bleeding: "controlled", airway: "compromised" }, {}][i % 3] as Partial<Findings>,
        vitals: { hr: 50 + (i % 110), sbp: 60 + (i % 90), rr: i % 40, spo2: 80 + (i % 20), gcs: i % 16, pain: i % 11 },
        events: i % 2 === 0 ? [logged(5, { HR: String(60 + (i % 90)), SpO2: "95" })] : [],
      }),
    );
    const started = performance.now();
    const plans = records.map((record) => planInputFromRecord(record, en));
    const elapsed = performance.now() - started;
    console.info(`[plan] 1000 records in ${elapsed.toFixed(1)} ms`);
    expect(plans.every((plan) => Array.isArray(plan.rx) && Array.isArray(plan.march))).toBe(true);
  });
});

describe("vitalSignFlag", () => {
  it.each([
    ["SpO2", "88", { label: "Critical", color: "#e74c3c" }],
    ["SpO2", "92", { label: "Low", color: "#f0a500" }],
    ["SpO2", "94", { label: "Normal", color: "#3fb950" }],
    ["Temp(C)", "34", { label: "Signs of Hypothermia", color: "#3498db" }],
    ["Temp(C)", "38.5", { label: "Fever", color: "#e74c3c" }],
    ["Temp(C)", "38", { label: "Normal", color: "#3fb950" }],
    ["HR", "121", { label: "Tachy", color: "#e74c3c" }],
    ["HR", "59", { label: "Brady", color: "#e74c3c" }],
    ["HR", "120", { label: "Normal", color: "#3fb950" }],
    ["SBP", "89", { label: "Hypotensive", color: "#e74c3c" }],
    ["SBP", "119", { label: "Normal", color: "#3fb950" }],
    ["SBP", "120", { label: "Elevated", color: "#f0a500" }],
    ["RR", "31", { label: "Severe", color: "#e74c3c" }],
    ["RR", "21", { label: "Elevated", color: "#f0a500" }],
    ["RR", "20", { label: "Normal", color: "#3fb950" }],
    ["GCS", "13", { label: "Mild", color: "#3fb950" }],
    ["GCS", "9", { label: "Moderate", color: "#f0a500" }],
    ["GCS", "8", { label: "Severe", color: "#e74c3c" }],
    ["Pain", "7", { label: "Severe", color: "#e74c3c" }],
    ["Pain", "4", { label: "Moderate", color: "#f0a500" }],
    ["Pain", "3", { label: "Mild", color: "#3fb950" }],
  ])("%s %s", (field, value, flag) => {
    expect(vitalSignFlag(field, value, en)).toEqual(flag);
  });

  it.each([
    ["HR", "0"],
    ["Pain", "-1"],
    ["SpO2", ""],
    ["SpO2", "abc"],
    ["Weight", "80"],
  ])("%s %j has no flag", (field, value) => {
    expect(vitalSignFlag(field, value, en)).toBeNull();
  });
});

describe("the colour tables", () => {
  it("colours priorities, with the default for the intake's red and routine", () => {
    expect(priorityColors).toEqual({ T1: "#e74c3c", T2: "#f0a500", T3: "#3fb950", T4: "#8b949e", "--": "#58a6ff" });
    expect(["T1", "T4", "--", "red", "routine", "", "toString"].map(priorityColor)).toEqual([
      "#e74c3c",
      "#8b949e",
      "#58a6ff",
      "#58a6ff",
      "#58a6ff",
      "#58a6ff",
      "#58a6ff",
    ]);
  });

  it("colours statuses", () => {
    expect(statusColors).toEqual({
      active: "#f0a500",
      stable: "#3fb950",
      critical: "#e74c3c",
      transferred: "#8b949e",
      discharged: "#58a6ff",
    });
  });
});
