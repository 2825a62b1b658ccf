/*
 * Rethrows the stored exception so that the catch clauses can sort it by type.
 */
#include "platform/exception_text.hpp"

namespace kivo::platform {

std::string exception_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kivo::platform
