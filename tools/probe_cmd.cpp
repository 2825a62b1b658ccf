#include "probe.hpp"

namespace kivo::probe {

int run_cmd(Args) { return print_error("cmd: not built yet"); }

}  // namespace kivo::probe
