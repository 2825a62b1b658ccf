// kivo_nllb as the tests run it when they need the engine slowed or failing: the real program
// with one seam set from KIVO_NLLB_TEST_SEAM before it starts.
//   slow=<ms>   every translation waits that long inside the translator's lock;
//   fail-first  the first translation throws inside the lock, the rest run as usual;
//   no-threads  no thread of the blocking pool can start.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "bin/kivo_nllb/nllb_main.hpp"
#include "platform/threads.hpp"

int main() {
  const char* seam = std::getenv("KIVO_NLLB_TEST_SEAM");
  const std::string_view name = seam != nullptr ? seam : "";
  std::optional<kivo::nllb::ScopedTranslateFault> engine;
  std::optional<kivo::platform::ScopedThreadFault> threads;
  if (name.starts_with("slow=")) {
    const std::chrono::milliseconds pause(std::stoi(std::string(name.substr(5))));
    engine.emplace([pause] { std::this_thread::sleep_for(pause); });
  } else if (name == "fail-first") {
    engine.emplace([calls = std::make_shared<std::atomic<int>>(0)] {
      if (calls->fetch_add(1) == 0) throw std::runtime_error("injected failure");
    });
  } else if (name == "no-threads") {
    threads.emplace([](std::string_view thread) { return thread == "kivo-nllb-work" ? EAGAIN : 0; });
  }
  return kivo::nllb::nllb_process_main();
}
