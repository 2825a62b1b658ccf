#include "probe.hpp"

namespace kivo::probe {

int run_dirs(Args) { return print_error("dirs: not built yet"); }
int run_store(Args) { return print_error("store: not built yet"); }
int run_token(Args) { return print_error("token: not built yet"); }
int run_thread_path(Args) { return print_error("thread-path: not built yet"); }
int run_activity(Args) { return print_error("activity: not built yet"); }
int run_migrate(Args) { return print_error("migrate: not built yet"); }

}  // namespace kivo::probe
