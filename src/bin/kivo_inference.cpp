// kivo_inference: the language-model service on the CPU, started by kivo-triage as a child
// process and reached only over HTTP on the loopback interface. No arguments, no
// configuration file: the environment says everything (serve_inference.hpp).
#include "bin/inference/http/serve_inference.hpp"

int main() { return kivo::inference::serve_inference(); }
