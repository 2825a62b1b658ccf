#include "probe.hpp"

namespace kivo::probe {

int run_json(Args) { return print_error("json: not built yet"); }

}  // namespace kivo::probe
