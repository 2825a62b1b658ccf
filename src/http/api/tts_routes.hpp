// The speech-output routes of the protected group, the same operations as the desktop commands
// of the same names on bodies read as free JSON values:
//   POST /tts/synthesize        `text` (a string, else ""), `voice` (a string, else
//                               "af_heart"), `speed` (a number narrowed to a 32-bit float,
//                               else 1.0), `lang` (a string, else ""):
//                               {"audio_base64","duration_ms","sample_rate"};
//   POST /tts/synthesize-multi  `segments` (an array; each element's string `text`, else "",
//                               and string `lang`, else "en"), `speed` as above: the same;
//   GET  /tts/health, /tts/voices, /tts/queue-status: the status values, at once.
// A body that is JSON but not an object gives every default. Failures answer {"error": text}
// with the status its words give (status_for_error). A synthesis runs on a worker of its own
// (syntheses queue for the one synthesis lock anyway), so the listeners' threads and the shared
// blocking pool keep serving other requests meanwhile.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_tts_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
