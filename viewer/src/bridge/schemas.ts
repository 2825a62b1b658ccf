// The shape of every command's answer, as the backend writes it. The typecheck holds each
// schema to its command's result type in commands.ts and to the record types of records.ts,
// both ways (see `Proofs` at the end), so the two cannot drift apart.
//
// What the backend writes decides how strict a schema is: records that pass through its
// codecs have every field; clinical values that were not recorded keep the form the backend
// gives them (0 for a vital sign, null for a missing model file) and are never filled in here.
import {
  array,
  boolean,
  json,
  literal,
  nullable,
  number,
  object,
  objectWithRest,
  optional,
  record,
  string,
  text,
  unchecked,
  union,
  type Infer,
  type Same,
  type Schema,
} from "./check";
import type { ArgsOf, Command, ResultOf } from "./commands";
import type * as R from "./records";

const texts = array(string);

export const dietaryProfile = object({
  diet: string,
  foodAllergies: texts,
  restrictions: texts,
  texture: string,
  feedingAssistance: boolean,
  notes: string,
});

export const patientEvent = object({
  id: string,
  timestamp: string,
  // any text to the backend; a newer page may log a kind this one does not know
  type: text<R.PatientEventType>(),
  summary: string,
  // the backend writes null when the event has none
  data: optional(json),
});

export const patientRecord = object({
  id: string,
  name: string,
  age: number,
  ageUnit: string,
  sex: string,
  weight: number,
  pregnant: boolean,
  allergies: texts,
  dietaryProfile,
  admittedAt: string,
  injuryTime: string,
  mechanism: string,
  regions: texts,
  wardId: string,
  roomNumber: string,
  status: string,
  triage: object({ priority: string, priorityLabel: string, hemoClass: string, gcsCat: string }),
  // 0 is the backend's "not recorded" for each vital sign
  initialVitals: object({ hr: number, sbp: number, rr: number, spo2: number, gcs: number, temp: number, pain: number }),
  plan: object({ march: json, drugs: json, rx: texts, recovery: texts, escalate: json }),
  events: array(patientEvent),
  notes: string,
  // kept by the backend as the creating device wrote them
  noteEntries: array(unchecked<R.NoteEntry>()),
  attachmentNames: texts,
  nextOfKin: string,
  spokenLanguage: string,
  publicOptIn: boolean,
});

// The summary row's other display fields (allergies, diet, hr, sbp, spo2, topMeds) are
// copied from the stored record as they are.
export const patientSummary = objectWithRest(
  {
    id: string,
    name: string,
    age: number,
    sex: string,
    wardId: string,
    roomNumber: string,
    status: string,
    priority: string,
    admittedAt: string,
  },
  json,
);

export const inventoryItem = object({
  id: string,
  name: string,
  quantity: number,
  minThreshold: number,
  category: string,
  alternatives: texts,
  locationId: optional(string),
  purpose: optional(string),
  unit: optional(string),
  dietaryTags: optional(texts),
  bestBefore: optional(string),
  last_modified_by: optional(string),
  last_modified_at: optional(string),
});

export const inventoryLocation = object({ id: string, name: string });

export const inventoryActivity = objectWithRest(
  {
    who: string,
    action: string,
    target: string,
    action_type: optional(string),
    qty: optional(number),
    timestamp: optional(string),
  },
  json,
);

export const wardConfig = objectWithRest({ id: string, name: string, rooms: texts }, json);

const taskPriority = literal("critical", "urgent", "normal", "low");
const taskStatus = literal("open", "assigned", "in_progress", "done", "cancelled");

export const task = object({
  id: string,
  title: string,
  description: string,
  priority: taskPriority,
  category: string,
  due_hint: string,
  created_by: string,
  escalate_at: optional(string),
  status: taskStatus,
  assignee_id: optional(string),
  assignee_name: optional(string),
  created_at: string,
  updated_at: optional(string),
  request_kind: optional(string),
  request_id: optional(string),
  patient_id: optional(string),
  assistance_type: optional(string),
  requester_client_id: optional(string),
  location_snapshot: optional(string),
});

export const chatMessage = object({
  id: string,
  sender_name: string,
  sender_role: string,
  message: string,
  target_name: optional(string),
  timestamp: string,
  // objects to the backend, whatever a device put in them
  reactions: optional(record(unchecked<string[]>())),
  translations: optional(record(unchecked<string>())),
  attachment_url: optional(string),
  attachment_name: optional(string),
  reply_to: optional(string),
});

export const rosterMember = object({
  id: string,
  name: string,
  role: string,
  skills: texts,
  status: string,
  assigned_task: string,
  joined_at: optional(string),
  notes: string,
  avatar_url: optional(string),
});

export const meshClient = object({
  client_id: string,
  name: string,
  role: string,
  connected_at: string,
  last_seen: string,
  is_leader: boolean,
});

export const health = object({
  status: literal("ready", "waiting"),
  models_dir: string,
  llm_ready: boolean,
  llm_model: nullable(string),
  tts_ready: boolean,
  stt_ready: boolean,
  translation_ready: boolean,
});

export const startupStatus = object({
  phase: string,
  sequence: number,
  core_ready: boolean,
  accepting_onboarding: boolean,
  ready: boolean,
  detail: string,
  warnings: texts,
});

export const fieldSession = object({
  access_token: string,
  token_type: string,
  expires_at: union(string, number),
  name: string,
  role: string,
  client_id: nullable(string),
});

export const qrLink = object({ app_url: string, qr_image: string });

// The HTTP twins answer a refusal as an object with `error` and without the result's field.
export const translateResult = object({ translated: optional(string), error: optional(string) });
export const translateBatchResult = object({ translations: optional(texts), error: optional(string) });
export const speechResult = object({ audio_base64: optional(string), error: optional(string) });
export const transcriptResult = object({ text: optional(string), language: optional(string), error: optional(string) });

export const storedAttachment = object({ filename: string, patientId: string });

const jsonObject = record(json);
const deleted = object({ deleted: string });
const deletedStock = object({ deleted: string, status: literal("ok") });
const pageLink = object({ url: string, qr_image: string });
const bytes = array(number);

/** A command's answer schema, or a function of its arguments that picks one. */
type Entry<C extends Command> = Schema<ResultOf<C>> | ((args: ArgsOf<C> | undefined) => Schema<ResultOf<C>>);

const patientList = array(patientRecord);
const summaryList = array(patientSummary);

export const answers = {
  list_patients: (args: ArgsOf<"list_patients"> | undefined) => (args?.full ? patientList : summaryList),
  get_patient: patientRecord,
  create_patient: patientRecord,
  update_patient: patientRecord,
  add_patient_event: patientRecord,
  delete_patient: json,
  upload_attachment: storedAttachment,
  get_attachment: bytes,
  delete_attachment: json,
  discharge_qr: pageLink,
  patient_device_qr: object({ app_url: string, qr_image: string, patient_id: string, patient_name: string }),
  list_wards: array(wardConfig),
  load_sitemap: jsonObject,
  save_sitemap: object({ status: literal("ok"), revision: number }),
  get_inventory: array(inventoryItem),
  get_inventory_locations: array(inventoryLocation),
  add_inventory_item: inventoryItem,
  delete_inventory_item: deletedStock,
  consume_inventory: inventoryItem,
  restock_inventory: inventoryItem,
  add_inventory_location: inventoryLocation,
  update_inventory_location: inventoryLocation,
  delete_inventory_location: deletedStock,
  get_inventory_activity: array(inventoryActivity),
  clear_inventory_activity: object({ status: literal("ok"), removed: number }),
  list_tasks: array(task),
  create_task: task,
  update_task: task,
  delete_task: deleted,
  claim_task: task,
  list_roster: array(rosterMember),
  add_roster_member: rosterMember,
  delete_roster_member: deleted,
  mesh_clients: array(meshClient),
  mesh_qr: qrLink,
  setup_status: jsonObject,
  public_lookup_qr: pageLink,
  download_ca_pem: bytes,
  download_mobileconfig: string,
  get_chat: array(chatMessage),
  send_chat: chatMessage,
  react_to_message: object({ message_id: string, status: literal("ok") }),
  clear_chat: json,
  mesh_alert: json,
  mesh_emergency: json,
  mesh_announcement: json,
  translate_text: translateResult,
  translate_batch: translateBatchResult,
  tts_synthesize: speechResult,
  tts_synthesize_multi: speechResult,
  stt_listen: transcriptResult,
  inference_stream: json,
  inference_stop: json,
  inference_performance_status: jsonObject,
  set_inference_performance: jsonObject,
  trigger_uninstall: json,
  startup_status: startupStatus,
  onboarding_status: object({ complete: boolean, language: string }),
  onboarding_complete: json,
  distribution_status: object({
    packs: record(objectWithRest({ installed: boolean, size_mb: optional(number) }, json)),
    models_dir: string,
  }),
  distribution_download: json,
  distribution_warmup: object({ status: string }),
  distribution_warmup_status: jsonObject,
  get_health: health,
  desktop_field_session: fieldSession,
} satisfies { [C in Command]: Entry<C> };

/** The schema of `command`'s answer to a call with `args`. */
export function answerSchema<C extends Command>(command: C, args: ArgsOf<C> | undefined): Schema<ResultOf<C>> {
  const entry = answers[command] as Entry<C>;
  return typeof entry === "function" ? entry(args) : entry;
}

// ---- proofs: each line fails the typecheck when a schema and its type part ways

type SchemaOf<E> = E extends (...args: never[]) => infer S ? Infer<S> : Infer<E>;
type Answers = typeof answers;
type AnswerMatches = { [C in Command]: Same<SchemaOf<Answers[C]>, ResultOf<C>> };
type Holds<T extends true> = T;

export type Proofs = [
  Holds<AnswerMatches[Command] extends true ? true : false>,
  Holds<Same<Infer<typeof patientRecord>, R.PatientRecord>>,
  Holds<Same<Infer<typeof patientSummary>, R.PatientSummary>>,
  Holds<Same<Infer<typeof patientEvent>, R.PatientEvent>>,
  Holds<Same<Infer<typeof dietaryProfile>, R.DietaryProfile>>,
  Holds<Same<Infer<typeof inventoryItem>, R.InventoryItem>>,
  Holds<Same<Infer<typeof inventoryLocation>, R.InventoryLocation>>,
  Holds<Same<Infer<typeof inventoryActivity>, R.InventoryActivity>>,
  Holds<Same<Infer<typeof wardConfig>, R.WardConfig>>,
  Holds<Same<Infer<typeof task>, R.Task>>,
  Holds<Same<Infer<typeof chatMessage>, R.ChatMessage>>,
  Holds<Same<Infer<typeof rosterMember>, R.RosterMember>>,
  Holds<Same<Infer<typeof meshClient>, R.MeshClient>>,
  Holds<Same<Infer<typeof health>, R.Health>>,
  Holds<Same<Infer<typeof startupStatus>, R.StartupStatus>>,
  Holds<Same<Infer<typeof fieldSession>, R.FieldSession>>,
  Holds<Same<Infer<typeof qrLink>, R.QrLink>>,
  Holds<Same<Infer<typeof translateResult>, R.TranslateResult>>,
  Holds<Same<Infer<typeof translateBatchResult>, R.TranslateBatchResult>>,
  Holds<Same<Infer<typeof speechResult>, R.SpeechResult>>,
  Holds<Same<Infer<typeof transcriptResult>, R.TranscriptResult>>,
];

/** An answer of the backend that is not of its command's shape. */
export class AnswerError extends Error {
  constructor(
    readonly command: string,
    readonly mismatch: string,
  ) {
    super(command + ": " + mismatch);
    this.name = "AnswerError";
  }
}

/**
 * The answer, once it is known to have the shape the screens read; else the call fails here
 * with the command and the first wrong place, logged once, rather than deep in a screen.
 */
export function checkedAnswer<C extends Command>(command: C, args: ArgsOf<C> | undefined, value: unknown): ResultOf<C> {
  const wrong = answerSchema(command, args).check(value, "answer");
  if (wrong === null) return value as ResultOf<C>;
  const error = new AnswerError(command, wrong);
  console.error("[api] " + error.message);
  throw error;
}
