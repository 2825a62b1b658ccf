// kivo_whisper started as kivo-triage starts it: a child with its models and data folders in
// the environment and standard error captured in a file, ended by a kill.
#pragma once


#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/test_support.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper::testing {

class WhisperProcess : public kivo::testing::ServiceProcess {
 public:
  explicit WhisperProcess(const kivo::testing::EnvChanges& env) : ServiceProcess(KIVO_WHISPER_PATH, env) {}
};

}  // namespace kivo::whisper::testing
