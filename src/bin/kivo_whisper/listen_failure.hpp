// How a /listen request fails. Most failures are the recording's or the model's and are
// answered 400 with their text; a few inputs end the work abnormally and are answered 500
// "Task failed: " + the text, the service itself going on either way.
#pragma once

#include <string>
#include <utility>

#include "platform/result.hpp"

namespace kivo::whisper {

struct ListenFailure {
  enum class Kind {
    rejected,  // 400: the recording could not be decoded or transcribed
    abnormal,  // 500: the work itself stopped (an input it refuses to run on, a thread that did not start)
  };
  Kind kind = Kind::rejected;
  std::string text;
  friend bool operator==(const ListenFailure&, const ListenFailure&) = default;
};

inline tl::unexpected<ListenFailure> rejected(std::string text) {
  return tl::unexpected(ListenFailure{ListenFailure::Kind::rejected, std::move(text)});
}
inline tl::unexpected<ListenFailure> abnormal(std::string text) {
  return tl::unexpected(ListenFailure{ListenFailure::Kind::abnormal, std::move(text)});
}

}  // namespace kivo::whisper
