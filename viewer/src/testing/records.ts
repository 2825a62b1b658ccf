// Whole records as the backend answers them, for the scripted bridges of unit tests: the bridge
// checks every answer's shape, so a test names only the fields it is about and takes the
// rest from here. The values are the backend's empty defaults.
import type {
  ChatMessage,
  FieldSession,
  Health,
  InventoryItem,
  MeshClient,
  PatientRecord,
  PatientSummary,
  RosterMember,
  StartupStatus,
  Task,
  WardConfig,
} from "../bridge";

export function patientRecord(fields: Partial<PatientRecord> = {}): PatientRecord {
  return {
    id: "PAT-1",
    name: "",
    age: 0,
    ageUnit: "years",
    sex: "U",
    weight: 70,
    pregnant: false,
    allergies: [],
    dietaryProfile: {
      diet: "Regular",
      foodAllergies: [],
      restrictions: [],
      texture: "Regular",
      feedingAssistance: false,
      notes: "",
    },
    admittedAt: "",
    injuryTime: "",
    mechanism: "",
    regions: [],
    wardId: "",
    roomNumber: "",
    status: "active",
    triage: { priority: "--", priorityLabel: "", hemoClass: "", gcsCat: "" },
    initialVitals: { hr: 0, sbp: 0, rr: 0, spo2: 0, gcs: 0, temp: 0, pain: 0 },
    plan: { march: [], drugs: [], rx: [], recovery: [], escalate: [] },
    events: [],
    notes: "",
    noteEntries: [],
    attachmentNames: [],
    nextOfKin: "",
    spokenLanguage: "English",
    publicOptIn: false,
    ...fields,
  };
}

/** A row of list_patients without `full`. */
export function patientSummary(fields: Partial<PatientSummary> = {}): PatientSummary {
  return {
    id: "PAT-1",
    name: "",
    age: 0,
    sex: "U",
    wardId: "",
    roomNumber: "",
    status: "active",
    priority: "--",
    admittedAt: "",
    ...fields,
  };
}

export function task(fields: Partial<Task> = {}): Task {
  return {
    id: "T-1",
    title: "",
    description: "",
    priority: "normal",
    status: "open",
    assignee_id: "",
    assignee_name: "",
    created_by: "",
    created_at: "",
    updated_at: "",
    due_hint: "",
    category: "",
    escalate_at: "",
    request_kind: "",
    request_id: "",
    patient_id: "",
    requester_client_id: "",
    location_snapshot: "",
    assistance_type: "",
    ...fields,
  };
}

export function ward(fields: Partial<WardConfig> = {}): WardConfig {
  return { id: "ward-1", name: "", columns: 4, rooms: [], ...fields };
}

export function inventoryItem(fields: Partial<InventoryItem> = {}): InventoryItem {
  return {
    id: "INV-1",
    name: "",
    quantity: 0,
    minThreshold: 0,
    category: "",
    alternatives: [],
    locationId: "loc-1",
    purpose: "medical",
    unit: "units",
    dietaryTags: [],
    bestBefore: "",
    ...fields,
  };
}

export function chatMessage(fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: "MSG-1",
    sender_name: "",
    sender_role: "",
    message: "",
    target_name: "",
    timestamp: "",
    reactions: {},
    translations: {},
    attachment_url: "",
    attachment_name: "",
    reply_to: "",
    ...fields,
  };
}

export function rosterMember(fields: Partial<RosterMember> = {}): RosterMember {
  return {
    id: "R-1",
    name: "",
    role: "responder",
    skills: [],
    status: "pending",
    assigned_task: "",
    joined_at: "",
    notes: "",
    avatar_url: "",
    ...fields,
  };
}

export function meshClient(fields: Partial<MeshClient> = {}): MeshClient {
  return { client_id: "", name: "", role: "", connected_at: "", last_seen: "", is_leader: false, ...fields };
}

/** The answer of desktop_field_session (and of POST /api/session). */
export function fieldSession(fields: Partial<FieldSession> = {}): FieldSession {
  return {
    access_token: "",
    token_type: "Bearer",
    expires_at: 0,
    name: "Volunteer",
    role: "responder",
    client_id: null,
    ...fields,
  };
}

export function health(fields: Partial<Health> = {}): Health {
  return {
    status: "waiting",
    models_dir: "",
    llm_ready: false,
    llm_model: null,
    tts_ready: false,
    stt_ready: false,
    translation_ready: false,
    ...fields,
  };
}

export function startupStatus(fields: Partial<StartupStatus> = {}): StartupStatus {
  return {
    phase: "starting",
    sequence: 0,
    core_ready: false,
    accepting_onboarding: false,
    ready: false,
    detail: "",
    warnings: [],
    ...fields,
  };
}
