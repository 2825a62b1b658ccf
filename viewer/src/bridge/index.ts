// The front end's one road to the backend. Screens import from here only.
export { isNative, desktopShell, errorText, LOOPBACK_ORIGIN, backendOrigin, invokeCommand, invokeShell } from "./transport";
export type { DesktopShell } from "./transport";
export {
  BASE,
  resolveUrl,
  api,
  apiMutate,
  nativeCall,
  translateText,
  translateBatch,
  ttsSynthesize,
  ttsSynthesizeMulti,
  sttListen,
  HttpError,
  backendErrorText,
  forgetConditionalReads,
} from "./requests";
export { AnswerError } from "./schemas";
export { getFieldSessionToken, authorizedFetch, NOT_ADMITTED } from "./session";
export { fetchAsset } from "./assets";
export { socketUrl, meshSocketUrl, serviceSocketUrl } from "./sockets";
export type { SocketTarget } from "./sockets";
export {
  listPatients,
  listPatientsFull,
  getPatient,
  createPatient,
  updatePatient,
  addPatientEvent,
  deletePatient,
  uploadAttachment,
  AttachmentTooLargeError,
  MAX_ATTACHMENT_BYTES,
  attachmentUrl,
  attachmentMimeType,
  loadAttachment,
  deleteAttachment,
  listWards,
  getInventory,
  getInventoryLocations,
  addInventoryLocation,
  addInventoryItem,
  consumeInventory,
  restockInventory,
  updateInventoryLocation,
  deleteInventoryLocation,
  deleteInventoryItem,
  getInventoryActivity,
  notifyInventoryUpdate,
  mergeStockRows,
  newPatientId,
  newEventId,
} from "./helpers";
export type * from "./records";
export type { Commands, Command, ArgsOf, ResultOf } from "./commands";
