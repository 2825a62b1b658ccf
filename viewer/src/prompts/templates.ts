// The instruction texts and output contracts, kept as files byte for byte as the model is
// meant to read them (no editor may trim or re-wrap them: .gitattributes keeps them -text).
import ADULT from "./templates/ADULT.txt?raw";
import CHILD_UNDER_12 from "./templates/CHILD_UNDER_12.txt?raw";
import MEDICAL_PROFESSIONAL from "./templates/MEDICAL_PROFESSIONAL.txt?raw";
import TRIAGE_TEXT_DEEP from "./templates/TRIAGE_TEXT_DEEP.txt?raw";
import TRIAGE_TEXT_QUICK from "./templates/TRIAGE_TEXT_QUICK.txt?raw";
import TRIAGE_VISION_DEEP from "./templates/TRIAGE_VISION_DEEP.txt?raw";
import TRIAGE_VISION_QUICK from "./templates/TRIAGE_VISION_QUICK.txt?raw";
import TEXT_DEEP_CONTRACT from "./contracts/TRIAGE_TEXT_DEEP.json?raw";
import TEXT_QUICK_CONTRACT from "./contracts/TRIAGE_TEXT_QUICK.json?raw";
import VISION_DEEP_CONTRACT from "./contracts/TRIAGE_VISION_DEEP.json?raw";
import VISION_QUICK_CONTRACT from "./contracts/TRIAGE_VISION_QUICK.json?raw";

/** The ending of the three persona templates (each then ends with one more line break). */
export const jsonOnlySuffix =
  "\nReturn JSON only. Do not output reasoning, hidden thinking, markdown, or numbered headings.";

/** The ending of both text templates of the assistant panel. */
export const fieldCaveatsSuffix =
  "\nDo not give generic disclaimers.\n" +
  "If information is insufficient, state the uncertainty briefly and give the safest next action.\n" +
  'Do not assume unavailable medications, equipment, evacuation, imaging, or specialists. Use "if available / within protocol" for resource-dependent interventions.';

export const promptTemplates = {
  CHILD_UNDER_12,
  ADULT,
  MEDICAL_PROFESSIONAL,
  TRIAGE_TEXT_QUICK,
  TRIAGE_TEXT_DEEP,
  TRIAGE_VISION_QUICK,
  TRIAGE_VISION_DEEP,
} as const;

export type TemplateKey = keyof typeof promptTemplates;
export type TriageKey = "TRIAGE_TEXT_QUICK" | "TRIAGE_TEXT_DEEP" | "TRIAGE_VISION_QUICK" | "TRIAGE_VISION_DEEP";
export type PersonaKey = Exclude<TemplateKey, TriageKey>;

/** The JSON Schema each assistant-panel template's answer is asked to follow, as sent. */
export const outputSchemas: Record<TriageKey, string> = {
  TRIAGE_TEXT_QUICK: TEXT_QUICK_CONTRACT,
  TRIAGE_TEXT_DEEP: TEXT_DEEP_CONTRACT,
  TRIAGE_VISION_QUICK: VISION_QUICK_CONTRACT,
  TRIAGE_VISION_DEEP: VISION_DEEP_CONTRACT,
};

/** The request values that go with each template. */
export const templateRequest: Record<TemplateKey, { maxTokens: number; temperature: number }> = {
  TRIAGE_TEXT_QUICK: { maxTokens: 800, temperature: 0.2 },
  TRIAGE_TEXT_DEEP: { maxTokens: 2048, temperature: 0.2 },
  TRIAGE_VISION_QUICK: { maxTokens: 800, temperature: 0.2 },
  TRIAGE_VISION_DEEP: { maxTokens: 2048, temperature: 0.2 },
  CHILD_UNDER_12: { maxTokens: 800, temperature: 0.4 },
  ADULT: { maxTokens: 800, temperature: 0.4 },
  MEDICAL_PROFESSIONAL: { maxTokens: 800, temperature: 0.4 },
};

/** The persona chats' template for each persona. */
export const personaTemplate: Record<"child" | "adult" | "professional", PersonaKey> = {
  child: "CHILD_UNDER_12",
  adult: "ADULT",
  professional: "MEDICAL_PROFESSIONAL",
};

/** The assistant panel's template for a mode and whether a picture is attached. */
export function triageTemplate(mode: "quick" | "deep", withPicture: boolean): TriageKey {
  if (withPicture) return mode === "deep" ? "TRIAGE_VISION_DEEP" : "TRIAGE_VISION_QUICK";
  return mode === "deep" ? "TRIAGE_TEXT_DEEP" : "TRIAGE_TEXT_QUICK";
}
