// The patient records over HTTP, all protected: GET/POST /api/patients, GET/PUT/DELETE
// /api/patients/{id}, POST /api/patients/{id}/events, PUT /api/patients/{id}/status, and
// GET/DELETE /api/patients/{id}/attachments/{filename}. Each handler decodes its request and
// calls the patient operation of the same name; ids, validation, storage and the per-file
// locking are the operations'. The handlers read no claims, keep no state and broadcast
// nothing to the mesh.
//
// Bodies are read as JSON values and converted here, so a body of the wrong shape is 400
// {"error":"Invalid patient data: <reason>"} (or "Invalid patient event: "), never the
// reader's 422. An event may come bare or as {"event": ...}. The attachment download is the
// one answer that is not JSON: the bytes with a Content-Type found from the name's extension
// (exact, case-sensitive), `Cache-Control: private, no-store`; every failure is 404 with the
// bare body "Not found", whatever the operation said.
//
// POST /api/patients/{id}/attachments?filename=<name> stores its body, the file's bytes as they
// are (any Content-Type), through the same operation as the window's command, and answers
// {"filename", "patientId"}; the operation's errors by their words. It is the desktop window's
// transport for its own uploads: it sits in a group of its own that exists only for the
// window's session, whose body limit (kAttachmentBodyLimit) lets a wound video through; a
// larger body is 413 kAttachmentTooLarge without being read. Every other caller gets what a
// path without a route gets (the front-end folder's 405 `Allow: GET,HEAD`, or an empty 404).
//
// GET /api/patients answers from the patient index on the blocking pool, with an `ETag` of
// the list's content and `Cache-Control: no-store`; a request whose If-None-Match names the
// current tag gets 304 and no body, so a device's poll of an unchanged list costs next to
// nothing.
#pragma once

#include <string_view>

#include "http/router.hpp"

namespace kivo::http::api {

void add_patient_routes(RouteGroup& protected_group);
void add_attachment_upload_routes(RouteGroup& upload_group);

inline constexpr std::string_view kAttachmentTooLarge = "Attachment is larger than the 64 MiB an upload may carry";

// The Content-Type of an attachment download: looked up by the text after the name's last
// "." (the whole name when it has none), compared exactly; "application/octet-stream" for
// every other extension, capitals included.
std::string_view attachment_content_type(std::string_view filename);

}  // namespace kivo::http::api
