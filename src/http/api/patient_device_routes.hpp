// The routes of a patient's bedside device, all protected: who and where the patient is, the
// patient's help requests, asking for help and cancelling a request.
//
// Every handler acts on the one patient the session is bound to (require_patient_binding) and
// on no other: the device never names a patient. Any other session is refused 403 {"error":
// "Patient session required"}, a patient session without a patient 403 {"error": "Patient
// session is not bound to a patient"}, before any operation runs. The requester of a help
// request is the session's client id and the actor of a cancellation its name; nothing in the
// request can name anyone else. The cancel route reads no body.
//
// The operations run directly on the request's task; the changing ones serialise on the task
// lock and broadcast through the task board.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_patient_device_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
