// Which devices have a language-model generation running through the device bridge. The
// service stops whatever generation runs when it is asked to, so a device's stop request is
// passed on only while a generation of its own is under way: one device (a patient's tablet
// included) must not cut off another's answer. The desktop window's command is not asked.
//
// Any thread; one lock held only to count.
#pragma once

#include <string>
#include <string_view>

namespace kivo::http::api {

// Held by one bridge exchange from the moment its request reached the service until the
// exchange ends.
class GenerationOwnership {
 public:
  explicit GenerationOwnership(std::string client_id);
  ~GenerationOwnership();
  GenerationOwnership(const GenerationOwnership&) = delete;
  GenerationOwnership& operator=(const GenerationOwnership&) = delete;

 private:
  std::string client_id_;
};

// Whether an exchange of this client id holds an ownership now; false for the empty id.
bool has_running_generation(std::string_view client_id);

}  // namespace kivo::http::api
