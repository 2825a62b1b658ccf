// The nutrition tab against a scripted conductor: the profile's chips, the editor and its
// save, a cancelled edit, a refused save, the meal history.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DietaryProfile, PatientEvent, PatientRecord } from "../bridge";
import { fakeFetch, json, type Answer, type SeenRequest } from "../testing/fakeBackend";
import { patientRecord } from "../testing/records";
import { NutritionTab, saveDietaryProfile } from "./NutritionTab";

const PROFILE: DietaryProfile = {
  diet: "Halal",
  foodAllergies: [],
  restrictions: [],
  texture: "Soft",
  feedingAssistance: true,
  notes: "",
};

const RECORD = patientRecord({ id: "PAT-20261220-010000123-a1b", name: "Ana", dietaryProfile: PROFILE, events: [] });

const event = (id: string, type: PatientEvent["type"], summary: string, timestamp: string): PatientEvent => ({
  id,
  type,
  summary,
  timestamp,
});

function conductor(update: (request: SeenRequest) => Answer = (request) => json(request.body)) {
  return fakeFetch((request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/patients/" + RECORD.id && request.method === "PUT") return update(request);
    if (path === "/api/translate/batch") {
      const { texts } = request.body as { texts: string[] };
      return json({ translations: texts.map((text) => "EN(" + text + ")") });
    }
    return Promise.reject(new TypeError("Failed to fetch"));
  });
}

const puts = (seen: SeenRequest[]) => seen.filter((r) => r.method === "PUT").map((r) => r.body as PatientRecord);

function Host({ initial, onUpdated }: { initial: PatientRecord; onUpdated?: (r: PatientRecord) => void }) {
  const [record, setRecord] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [logOpen, setLogOpen] = useState(false);
  return (
    <NutritionTab
      record={record}
      setRecord={setRecord}
      onUpdated={onUpdated}
      busy={busy}
      setBusy={setBusy}
      logOpen={logOpen}
      onToggleLog={() => setLogOpen((open) => !open)}
      onSaveEntry={() => {}}
    />
  );
}

const chips = () => [...document.querySelectorAll(".nutrition-chip")].map((chip) => chip.textContent);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

beforeEach(() => {
  sessionStorage.clear();
  sessionStorage.setItem("kivo-field-session-token", "S1");
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(cleanup);

describe("the nutrition tab", () => {
  it.each([
    [
      "the intake's profile",
      RECORD,
      ["Diet / order: Halal", "Texture: Soft", "Food allergies: None Known", "Dietary or religious restrictions: —", "Feeding assistance: Yes"],
    ],
    [
      "lists and notes",
      { ...RECORD, dietaryProfile: { ...PROFILE, foodAllergies: ["nuts", "milk"], restrictions: ["no pork"], notes: "small portions" } },
      [
        "Diet / order: Halal",
        "Texture: Soft",
        "Food allergies: nuts, milk",
        "Dietary or religious restrictions: no pork",
        "Feeding assistance: Yes",
        "Dietary / hydration notes: small portions",
      ],
    ],
    [
      "no profile at all",
      { ...RECORD, dietaryProfile: undefined },
      ["Diet / order: Regular", "Texture: Regular", "Food allergies: None Known", "Dietary or religious restrictions: —", "Feeding assistance: No"],
    ],
  ])("shows %s as chips", (_name, record, expected) => {
    render(<Host initial={record as PatientRecord} />);
    expect(chips()).toEqual(expected);
    const warned = document.querySelectorAll(".nutrition-chip.warn").length;
    expect(warned).toBe(expected[2] === "Food allergies: None Known" ? 0 : 1);
  });

  it("saves the typed lists split at commas, the field text kept while typing", async () => {
    const seen = conductor();
    const onUpdated = vi.fn();
    render(<Host initial={RECORD} onUpdated={onUpdated} />);
    fireEvent.click(button("Edit"));
    fireEvent.change(input("Food allergies"), { target: { value: "nuts, , milk " } });
    fireEvent.change(input("Dietary or religious restrictions"), { target: { value: "no pork," } });
    fireEvent.change(input("Diet / order"), { target: { value: "Vegan" } });
    expect(input("Food allergies").value).toBe("nuts, , milk ");
    await act(async () => fireEvent.click(button("Save")));
    await waitFor(() => expect(chips()[2]).toBe("Food allergies: nuts, milk"));
    const [sent] = puts(seen);
    expect(sent).toEqual({
      ...RECORD,
      dietaryProfile: { ...PROFILE, diet: "Vegan", foodAllergies: ["nuts", "milk"], restrictions: ["no pork"] },
    });
    expect(onUpdated).toHaveBeenCalledWith(sent);
    expect(chips()[0]).toBe("Diet / order: Vegan");
    expect(screen.queryByLabelText("Food allergies")).toBeNull();
  });

  it("restores the stored profile when an edit is cancelled, by either button", () => {
    conductor();
    render(<Host initial={RECORD} />);
    // the toggle at the top (0), then the Cancel beside Save (1)
    for (const which of [0, 1]) {
      fireEvent.click(button("Edit"));
      expect(input("Diet / order").value).toBe("Halal");
      fireEvent.change(input("Diet / order"), { target: { value: "NPO" } });
      fireEvent.change(input("Food allergies"), { target: { value: "eggs" } });
      fireEvent.click(screen.getAllByRole("button", { name: "Cancel" })[which]!);
      expect(chips().slice(0, 3)).toEqual(["Diet / order: Halal", "Texture: Soft", "Food allergies: None Known"]);
    }
    fireEvent.click(button("Edit"));
    fireEvent.change(input("Texture"), { target: { value: "Liquid" } });
    fireEvent.click(screen.getAllByRole("button", { name: "Cancel" })[1]!);
    expect(chips()[1]).toBe("Texture: Soft");
    fireEvent.click(button("Edit"));
    expect([input("Texture").value, input("Food allergies").value]).toEqual(["Soft", ""]);
  });

  it("alerts a refused save and keeps the editor with what was typed", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    conductor(() => json({ error: "Dietary notes must be 500 characters or fewer." }, 400, "Bad Request"));
    render(<Host initial={RECORD} />);
    fireEvent.click(button("Edit"));
    fireEvent.change(input("Dietary / hydration notes"), { target: { value: "long" } });
    await act(async () => fireEvent.click(button("Save")));
    await waitFor(() => expect(alert).toHaveBeenCalledWith("Failed to save dietary profile: Dietary notes must be 500 characters or fewer."));
    expect(input("Dietary / hydration notes").value).toBe("long");
    expect(button("Save").disabled).toBe(false);
  });

  it("lists only the meal entries, in stored order (newest first), or says there are none", () => {
    const events = [
      event("E3", "nutrition", "Meal: Dinner", "2026-12-20T18:00:00.000Z"),
      event("E2", "vitals", "HR: 90", "2026-12-20T12:30:00.000Z"),
      event("E1", "nutrition", "Fluids: 250 mL", "2026-12-20T08:00:00.000Z"),
    ];
    render(<Host initial={{ ...RECORD, events }} />);
    expect([...document.querySelectorAll(".nutrition-history .event-summary")].map((e) => e.textContent)).toEqual([
      "Meal: Dinner",
      "Fluids: 250 mL",
    ]);
    expect(document.querySelector(".nutrition-history .event-type")?.textContent).toBe("Nutrition");
    cleanup();
    render(<Host initial={{ ...RECORD, events: [events[1]!] }} />);
    expect(screen.getByText("No meal or hydration entries")).toBeTruthy();
  });

  it("opens and closes the meal form", () => {
    render(<Host initial={RECORD} />);
    fireEvent.click(button("Log meal / hydration"));
    expect(document.querySelector(".care-log-form")?.getAttribute("data-type")).toBe("nutrition");
    fireEvent.click(button("Log meal / hydration"));
    expect(document.querySelector(".care-log-form")).toBeNull();
  });
});

describe("saveDietaryProfile", () => {
  it("stores English lists and notes from another language, diet and texture as fixed values", async () => {
    const seen = conductor();
    const panel = { record: RECORD, lang: "de", setRecord: vi.fn(), onUpdated: vi.fn(), setBusy: vi.fn() };
    const copy = { ...PROFILE, diet: "Kosher", foodAllergies: ["Nüsse", "Milch"], restrictions: ["kein Schwein"], notes: "klein" };
    await saveDietaryProfile(copy, panel);
    expect(puts(seen).map((r) => r.dietaryProfile)).toEqual([
      {
        diet: "Kosher",
        texture: "Soft",
        foodAllergies: ["EN(Nüsse)", "EN(Milch)"],
        restrictions: ["EN(kein Schwein)"],
        feedingAssistance: true,
        notes: "EN(klein)",
      },
    ]);
    // one text per request, in order
    expect(seen.filter((r) => r.method === "POST").map((r) => (r.body as { texts: string[] }).texts)).toEqual([
      ["Nüsse"],
      ["Milch"],
      ["kein Schwein"],
      ["klein"],
    ]);
    expect(copy.foodAllergies).toEqual(["Nüsse", "Milch"]);
    expect(panel.setBusy.mock.calls).toEqual([[true], [false]]);
  });
});
