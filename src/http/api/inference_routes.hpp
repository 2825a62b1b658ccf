// The language-model routes of the protected group, each one loopback request to the
// language-model service (at most about 2 s, on the blocking pool) and always 200:
//   GET  /inference/health  the service's own status, or its fixed fallback object;
//   GET  /inference/models  {"models":[{"id","loaded"}]}, one entry;
//   POST /inference/stop    {"stopped":true}, whether or not the stop reached the service (a
//                           body sent with it is not read), when a generation the calling
//                           device started runs through the device bridge; otherwise nothing
//                           is sent and the answer is {"stopped":false}.
// Who may call them is the role table's business (field_session.hpp). None of them starts
// the service.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_inference_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
