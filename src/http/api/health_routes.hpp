// The public health probes, answered without any credential and from the system's state
// alone (no input): GET /health and GET /api/health give the readiness report of the models
// directory (200 always; `status` follows the language model alone), GET /health/ready gives
// {llm_ready, native: true, status, stt_ready, translation_ready, tts_ready}, 200 "ready"
// when all four models are ready, else 503 "waiting".
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_health_routes(RouteGroup& public_group);

}  // namespace kivo::http::api
