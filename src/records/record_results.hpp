// How a record reader's RecordReadError becomes the error text a caller hands on: the plain
// message for reads from a JSON value (command arguments add their own frame), the whole
// text with position and path for reads from JSON text. For the record sources only.
#pragma once

#include <utility>

#include "platform/result.hpp"
#include "records/record_errors.hpp"

namespace kivo::records {

template <class T>
Result<T> with_message(Result<T, RecordReadError>&& read) {
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

template <class T>
Result<T> with_position(Result<T, RecordReadError>&& read) {
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

}  // namespace kivo::records
