// The records the backend exchanges with the front end, as the front end reads and writes
// them. Fields the backend always fills are required; the rest are optional so that a screen
// can send a partial record and let the backend supply the empty defaults.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface DietaryProfile {
  diet: string;
  foodAllergies: string[];
  restrictions: string[];
  texture: string;
  feedingAssistance: boolean;
  notes: string;
}

export type PatientEventType = "vitals" | "medication" | "procedure" | "note" | "nutrition" | "status_change";

export interface PatientEvent {
  id: string;
  timestamp: string;
  type: PatientEventType;
  summary: string;
  data?: JsonValue;
}

export interface Triage {
  priority: string;
  priorityLabel: string;
  hemoClass: string;
  gcsCat: string;
}

/** 0 means "not recorded". */
export interface Vitals {
  hr: number;
  sbp: number;
  rr: number;
  spo2: number;
  gcs: number;
  temp: number;
  pain: number;
}

export interface TreatmentPlan {
  march: JsonValue;
  drugs: JsonValue;
  rx: string[];
  recovery: string[];
  escalate: JsonValue;
}

export interface NoteEntry {
  id: string;
  text: string;
  author: string;
  timestamp: string;
}

export interface PatientRecord {
  id: string;
  name: string;
  age: number;
  ageUnit: string;
  sex: string;
  weight: number;
  pregnant: boolean;
  allergies: string[];
  dietaryProfile: DietaryProfile;
  admittedAt: string;
  injuryTime: string;
  mechanism: string;
  regions: string[];
  wardId: string;
  roomNumber: string;
  status: string;
  triage: Triage;
  initialVitals: Vitals;
  plan: TreatmentPlan;
  events: PatientEvent[];
  notes: string;
  noteEntries: NoteEntry[];
  attachmentNames: string[];
  nextOfKin: string;
  spokenLanguage: string;
  publicOptIn: boolean;
}

/** What a screen sends: every field the backend defaults may be left out. */
export type PatientRecordInput = Partial<PatientRecord>;

/** The row `list_patients` returns without `full`; further display fields may follow. */
export interface PatientSummary {
  id: string;
  name: string;
  age: number;
  sex: string;
  wardId: string;
  roomNumber: string;
  status: string;
  priority: string;
  admittedAt: string;
  [field: string]: JsonValue | undefined;
}

export interface InventoryItem {
  id: string;
  name: string;
  quantity: number;
  minThreshold: number;
  category: string;
  alternatives: string[];
  locationId?: string;
  purpose?: string;
  unit?: string;
  dietaryTags?: string[];
  bestBefore?: string;
  last_modified_by?: string;
  last_modified_at?: string;
}

export interface InventoryLocation {
  id: string;
  name: string;
}

export interface InventoryActivity {
  who: string;
  action: string;
  target: string;
  action_type?: string;
  qty?: number;
  timestamp?: string;
  [field: string]: JsonValue | undefined;
}

export interface WardConfig {
  id: string;
  name: string;
  rooms: string[];
  [field: string]: JsonValue | undefined;
}

export type TaskPriority = "critical" | "urgent" | "normal" | "low";
export type TaskStatus = "open" | "assigned" | "in_progress" | "done" | "cancelled";

export interface TaskInput {
  title: string;
  description: string;
  priority: TaskPriority;
  category: string;
  due_hint: string;
  created_by: string;
  escalate_at?: string;
  status?: TaskStatus;
}

export interface Task extends TaskInput {
  id: string;
  status: TaskStatus;
  assignee_id?: string;
  assignee_name?: string;
  created_at: string;
  updated_at?: string;
  request_kind?: string;
  request_id?: string;
  patient_id?: string;
  assistance_type?: string;
  requester_client_id?: string;
  location_snapshot?: string;
}

export interface ChatMessage {
  id: string;
  sender_name: string;
  sender_role: string;
  message: string;
  target_name?: string;
  timestamp: string;
  reactions?: Record<string, string[]>;
  translations?: Record<string, string>;
  attachment_url?: string;
  attachment_name?: string;
  reply_to?: string;
}

export interface ChatMessageInput {
  sender_name: string;
  sender_role: string;
  message: string;
  target_name?: string;
  reply_to?: string;
  attachment_url?: string;
  attachment_name?: string;
}

export interface RosterMember {
  id: string;
  name: string;
  role: string;
  skills: string[];
  status: string;
  assigned_task: string;
  joined_at?: string;
  notes: string;
  avatar_url?: string;
}

export interface MeshClient {
  client_id: string;
  name: string;
  role: string;
  connected_at: string;
  last_seen: string;
  is_leader: boolean;
}

export interface AlertRequest {
  ward: string;
  bed: string;
  categories: string[];
  sender_name: string;
  categories_text?: string;
  notes?: string;
}

export interface EmergencyRequest extends AlertRequest {
  sound: string;
  audio_base64: string;
  message: string;
  translations: Record<string, string>;
}

export interface AnnouncementRequest {
  message: string;
  sender_name: string;
  sound: string;
  audio_base64: string;
  translations: Record<string, string>;
}

export interface InferenceRequest {
  prompt: string;
  system: string;
  maxTokens: number;
  temperature: number;
  persona: string;
  stream: boolean;
  imageB64?: string | null;
  requestId: string;
  modelId: string;
}

export interface Health {
  status: "ready" | "waiting";
  models_dir: string;
  llm_ready: boolean;
  /** the language-model file found, or null when none is installed */
  llm_model: string | null;
  tts_ready: boolean;
  stt_ready: boolean;
  translation_ready: boolean;
}

export interface StartupStatus {
  phase: string;
  sequence: number;
  core_ready: boolean;
  accepting_onboarding: boolean;
  ready: boolean;
  detail: string;
  warnings: string[];
}

/** The answer of POST /api/session and of the desktop session command. */
export interface FieldSession {
  access_token: string;
  token_type: string;
  expires_at: string | number;
  name: string;
  role: string;
  /** null for a credential minted without a client id (the backend writes the claim as it is) */
  client_id: string | null;
}

export interface QrLink {
  app_url: string;
  qr_image: string;
}

export interface TranslateRequest {
  text: string;
  source: string;
  target: string;
}

export interface TranslateBatchRequest {
  texts: string[];
  source: string;
  target: string;
}

/** Error answers of the HTTP twins arrive as objects with `error` instead. */
export interface TranslateResult {
  translated?: string;
  error?: string;
}

export interface TranslateBatchResult {
  translations?: string[];
  error?: string;
}

export interface SpeechRequest {
  text: string;
  voice: string;
  speed: number;
  lang: string;
}

export interface SpeechSegment {
  text: string;
  lang: string;
}

export interface SpeechResult {
  audio_base64?: string;
  error?: string;
}

export interface TranscriptResult {
  text?: string;
  language?: string;
  error?: string;
}
