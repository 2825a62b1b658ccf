/*
 * Lowers the case first, then copies the trimmed part out of the local text.
 */
#include "mesh/name_key.hpp"

#include "text/unicode_text.hpp"

namespace kivo::mesh {

std::string name_key(std::string_view name) {
  const std::string lower = text::to_lower_full(name);
  return std::string(text::trim_white_space(lower));
}

}  // namespace kivo::mesh
