// The spoken words of emergencies, word for word.
import { describe, expect, it } from "vitest";
import { categoriesText, emergencyText, spokenAlertText, type EmergencyFields } from "./compose";

const form = (fields: Partial<EmergencyFields>): EmergencyFields => ({
  ward: "",
  bed: "",
  action: "",
  groups: [],
  skills: [],
  notes: "",
  ...fields,
});

describe("emergencyText", () => {
  it.each<[string, Partial<EmergencyFields>, string]>([
    [
      "two groups, a skill, ward, action and bed",
      { groups: ["all_hands", "doctors"], skills: ["Airway"], ward: "W2", action: "Standby outside", bed: "4" },
      "Emergency alert. All available responders and All available doctors with Airway experience standby outside ward W2, bed 4.",
    ],
    ["one group, nothing else", { groups: ["volunteers"] }, "Emergency alert. Any available volunteers please standby for instructions."],
    [
      "three groups and two skills, a ward without action",
      { groups: ["expediters", "inventory", "bed_assist"], skills: ["CPR", "Vitals"], ward: "East" },
      "Emergency alert. Any available expediters, Inventory and supply team members, and The bed assist team with CPR and Vitals experience please report to ward East.",
    ],
    [
      "an action without a ward, with notes",
      { groups: ["intake"], action: "Immediate evacuation from", notes: "Smoke in corridor" },
      "Emergency alert. Intake processing staff immediate evacuation from the triage center. Smoke in corridor",
    ],
    [
      "a bed without a ward is not spoken",
      { groups: ["doctors"], bed: "7" },
      "Emergency alert. All available doctors please standby for instructions.",
    ],
    [
      "an unknown group id is spoken with its first underscore as a blank",
      { groups: ["night_shift_b"], ward: "W1", bed: "2", action: "Secure the area near" },
      "Emergency alert. night shift_b secure the area near ward W1, bed 2.",
    ],
  ])("%s", (_case, fields, text) => {
    expect(emergencyText(form(fields))).toBe(text);
  });

  it("categories text: first underscore a blank, upper case, comma-joined", () => {
    expect(categoriesText(["all_hands", "doctors"])).toBe("ALL HANDS, DOCTORS");
    expect(categoriesText(["night_shift_b"])).toBe("NIGHT SHIFT_B");
  });
});

describe("spokenAlertText", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["the message when there is one", { message: "  Evacuate now  ", ward: "W2" }, "Evacuate now"],
    [
      "without a message: the parts, each with its full stop",
      { categories_text: "ALL HANDS", ward: "W2", bed: "4", notes: "Bring oxygen" },
      "Alert. ALL HANDS. Ward W2. Bed 4. Bring oxygen.",
    ],
    ["nothing at all", { message: "" }, "Alert."],
    [
      "emoji, joiners and the doubled blanks they leave are removed",
      { categories_text: "🚨 ALL HANDS", notes: "Fire 🔥 in 👩‍⚕️ tent ⚠️" },
      // the blank before a removed trailing emoji stays
      "Alert. ALL HANDS. Fire in tent .",
    ],
  ])("%s", (_case, event, text) => {
    expect(spokenAlertText(event)).toBe(text);
  });
});
