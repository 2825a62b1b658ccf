// Image answers. The projector is not part of this build: load_inference_model reports a
// projector file as failed and vision stays not ready, so image requests get the
// vision-not-ready answer. run_vision_generation is the seam the image path will fill.
#pragma once

#include "bin/inference/service_state.hpp"
#include "platform/result.hpp"

namespace kivo::inference {

inline constexpr const char* kVisionNotReadyText =
    "Image inference was requested, but the vision model did not pass startup warmup";

// Fails with "Vision context not loaded": no projector context exists in this build.
Status run_vision_generation(InferenceServiceState& state);

}  // namespace kivo::inference
