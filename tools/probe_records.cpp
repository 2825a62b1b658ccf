#include "probe.hpp"

namespace kivo::probe {

int run_record(Args) { return print_error("record: not built yet"); }
int run_arg(Args) { return print_error("arg: not built yet"); }
int run_query(Args) { return print_error("query: not built yet"); }

}  // namespace kivo::probe
