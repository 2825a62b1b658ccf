// Every desktop command the front end sends: its argument object (names as the command decodes
// them) and what it answers. `api`, `apiMutate` and `nativeCall` are typed by this table, so a
// misspelt argument name fails the type check instead of being refused at run time.
import type {
  AlertRequest,
  AnnouncementRequest,
  ChatMessage,
  ChatMessageInput,
  EmergencyRequest,
  FieldSession,
  Health,
  InferenceRequest,
  InventoryActivity,
  InventoryItem,
  InventoryLocation,
  JsonValue,
  MeshClient,
  PatientEvent,
  PatientRecord,
  PatientRecordInput,
  PatientSummary,
  QrLink,
  RosterMember,
  SpeechRequest,
  SpeechResult,
  SpeechSegment,
  StartupStatus,
  Task,
  TaskInput,
  TaskStatus,
  TranscriptResult,
  TranslateBatchRequest,
  TranslateBatchResult,
  TranslateRequest,
  TranslateResult,
  WardConfig,
} from "./records";

type NoArgs = Record<string, never> | undefined;
/** What a deletion of a stored entry answers: the id it removed. */
type Deleted = { deleted: string };
type DeletedStock = { deleted: string; status: "ok" };

interface Row<A, R> {
  args: A;
  result: R;
}

export interface Commands {
  // patients
  list_patients: Row<{ status?: string | null; full?: boolean }, PatientSummary[] | PatientRecord[]>;
  get_patient: Row<{ patientId: string }, PatientRecord>;
  create_patient: Row<{ record: PatientRecordInput }, PatientRecord>;
  update_patient: Row<{ patientId: string; record: PatientRecordInput }, PatientRecord>;
  add_patient_event: Row<{ patientId: string; event: PatientEvent }, PatientRecord>;
  delete_patient: Row<{ patientId: string }, JsonValue>;
  upload_attachment: Row<{ patientId: string; filename: string; data: number[] }, { filename: string; patientId: string }>;
  get_attachment: Row<{ patientId: string; filename: string }, number[]>;
  delete_attachment: Row<{ patientId: string; filename: string }, JsonValue>;
  discharge_qr: Row<{ patientId: string; lang?: string }, { url: string; qr_image: string }>;
  patient_device_qr: Row<{ patientId: string }, QrLink & { patient_id: string; patient_name: string }>;
  // wards and site map
  list_wards: Row<NoArgs, WardConfig[]>;
  load_sitemap: Row<NoArgs, { [key: string]: JsonValue }>;
  save_sitemap: Row<{ layout: { [key: string]: JsonValue } }, { status: "ok"; revision: number }>;
  // inventory
  get_inventory: Row<NoArgs, InventoryItem[]>;
  get_inventory_locations: Row<NoArgs, InventoryLocation[]>;
  add_inventory_item: Row<{ item: InventoryItem }, InventoryItem>;
  delete_inventory_item: Row<{ id: string }, DeletedStock>;
  consume_inventory: Row<{ id: string; restock: { amount: number }; modifiedBy: string }, InventoryItem>;
  restock_inventory: Row<{ id: string; restock: { amount: number }; modifiedBy: string }, InventoryItem>;
  add_inventory_location: Row<{ loc: InventoryLocation }, InventoryLocation>;
  update_inventory_location: Row<{ id: string; loc: InventoryLocation }, InventoryLocation>;
  delete_inventory_location: Row<{ id: string }, DeletedStock>;
  get_inventory_activity: Row<{ limit: number }, InventoryActivity[]>;
  clear_inventory_activity: Row<Record<string, never>, { status: "ok"; removed: number }>;
  // tasks
  list_tasks: Row<NoArgs | { status?: TaskStatus }, Task[]>;
  create_task: Row<{ task: TaskInput }, Task>;
  update_task: Row<{ taskId: string; task: Task }, Task>;
  delete_task: Row<{ taskId: string }, Deleted>;
  claim_task: Row<{ taskId: string; memberId: string; memberName: string }, Task>;
  // roster and mesh
  list_roster: Row<NoArgs, RosterMember[]>;
  add_roster_member: Row<{ member: RosterMember }, RosterMember>;
  delete_roster_member: Row<{ member_id: string; memberId: string }, Deleted>;
  mesh_clients: Row<NoArgs, MeshClient[]>;
  mesh_qr: Row<{ name: string; role: string }, QrLink>;
  setup_status: Row<NoArgs, { [key: string]: JsonValue }>;
  public_lookup_qr: Row<NoArgs, { url: string; qr_image: string }>;
  download_ca_pem: Row<NoArgs, number[]>;
  download_mobileconfig: Row<NoArgs, string>;
  // chat and broadcasts
  get_chat: Row<NoArgs | { limit: number }, ChatMessage[]>;
  send_chat: Row<{ msg: ChatMessageInput }, ChatMessage>;
  react_to_message: Row<{ messageId: string; emoji: string; memberName: string }, { message_id: string; status: "ok" }>;
  clear_chat: Row<Record<string, never>, JsonValue>;
  mesh_alert: Row<{ req: AlertRequest }, JsonValue>;
  mesh_emergency: Row<{ req: EmergencyRequest }, JsonValue>;
  mesh_announcement: Row<{ req: AnnouncementRequest }, JsonValue>;
  // speech and translation
  translate_text: Row<{ request: TranslateRequest }, TranslateResult>;
  translate_batch: Row<{ request: TranslateBatchRequest }, TranslateBatchResult>;
  tts_synthesize: Row<{ request: SpeechRequest }, SpeechResult>;
  tts_synthesize_multi: Row<{ request: { segments: SpeechSegment[]; speed: number } }, SpeechResult>;
  stt_listen: Row<{ audioDataB64: string; language?: string }, TranscriptResult>;
  // language model, start-up and model packs (desktop window only)
  inference_stream: Row<{ request: InferenceRequest }, JsonValue>;
  inference_stop: Row<NoArgs, JsonValue>;
  inference_performance_status: Row<NoArgs, { [key: string]: JsonValue }>;
  set_inference_performance: Row<{ profile: "low" | "high" }, { [key: string]: JsonValue }>;
  trigger_uninstall: Row<NoArgs, JsonValue>;
  startup_status: Row<NoArgs, StartupStatus>;
  onboarding_status: Row<NoArgs, { complete: boolean; language: string }>;
  onboarding_complete: Row<{ language: string }, JsonValue>;
  distribution_status: Row<NoArgs, { packs: { [pack: string]: { installed: boolean; size_mb?: number } & { [key: string]: JsonValue | undefined } }; models_dir: string }>;
  distribution_download: Row<{ request: { pack: string; url: string } }, JsonValue>;
  distribution_warmup: Row<NoArgs, { status: string }>;
  distribution_warmup_status: Row<NoArgs, { [key: string]: JsonValue }>;
  get_health: Row<NoArgs, Health>;
  // the desktop window's own field session, for its requests to the loopback listener
  desktop_field_session: Row<{ clientId: string; name: string; role: string }, FieldSession>;
}

export type Command = keyof Commands;
export type ArgsOf<C extends Command> = Commands[C]["args"];
export type ResultOf<C extends Command> = Commands[C]["result"];
