// kivo_inference_gpu: the language-model service on the Vulkan runtime, from the same source
// as kivo_inference. Its tier is read from KIVO_PERFORMANCE_TIER at each use (the starter
// passes "high"), it reports itself accelerated, and it loads its libraries from the
// llama-runtime-vulkan folder beside it (serve_inference.hpp).
#include "bin/inference/http/serve_inference.hpp"

int main() { return kivo::inference::serve_inference(); }
