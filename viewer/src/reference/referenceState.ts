// What the reference library shows, kept by the application root so it outlasts tab changes.

/** Section, filter and selection of the reference library. */
export interface ReferenceBrowserState {
  section: string;
  filter: string;
  loaded: Record<string, unknown[]>;
  selectedId: string | null;
  detail: unknown;
  lang: string;
}

export const initialReferenceState: ReferenceBrowserState = {
  section: "assessments",
  filter: "",
  loaded: {},
  selectedId: null,
  detail: null,
  lang: "",
};
