// The site-wide notices and the state of the device network over HTTP, all protected: raise
// an alert, an emergency or an announcement (each under /api/mesh/... and /mesh/...), read the
// conductor's summary and the connected devices, and mint a join QR code (both paths).
//
// The notice bodies are read field by field and never refused for their shape: a text field
// that is missing or not text is "", `categories` keeps only the text elements of an array,
// `translations` is the body's object as given or {}. The sender is always the session's
// name. Each answer is the very event the devices were sent.
//
// The emergency runs on the blocking pool while the request waits, and a failure of that
// task (an exception) answers 500 {"error": "Task: <what>"} with nothing broadcast by the
// route; the other operations are short and run on the request's task. The role rights
// (announcement and QR for clinicians only) are the field-session check's.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_alert_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
