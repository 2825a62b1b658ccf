#include "bin/inference/vision.hpp"

namespace kivo::inference {

Status run_vision_generation(InferenceServiceState&) { return fail("Vision context not loaded"); }

}  // namespace kivo::inference
