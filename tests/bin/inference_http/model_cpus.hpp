// Model tests run side by side under ctest, each with a model whose threads spin while they
// wait for work; left to every processor, a few of them crowd out all the others. Each test
// process keeps its model to two of the processors it may use, picked by its process id, so
// that runs side by side spread over the machine.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivo::inference::test {

// Two processors of the calling thread's set (one when it has only one).
inline std::vector<int> two_model_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
  }
  if (cpus.size() <= 2) return cpus;
  const std::size_t first = (static_cast<std::size_t>(::getpid()) * 2) % cpus.size();
  return {cpus[first], cpus[(first + 1) % cpus.size()]};
}

// The calling thread, and every thread it starts from now on, on those two processors.
inline void keep_model_to_two_cpus() {
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (const int cpu : two_model_cpus()) CPU_SET(cpu, &chosen);
  (void)::sched_setaffinity(0, sizeof chosen, &chosen);
}

// The same two processors as a list for taskset -c.
inline std::string two_model_cpus_list() {
  std::string list;
  for (const int cpu : two_model_cpus()) {
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

}  // namespace kivo::inference::test
