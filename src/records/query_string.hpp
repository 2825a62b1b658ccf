// Reading URL query strings into query records. The query (the part after "?") is decoded by
// the application/x-www-form-urlencoded rules: split at "&", empty segments skipped, each segment
// split at its first "=" (no "=" gives the empty value), "+" read as a space, "%" and two hex
// digits as that byte (a "%" without them stays as it is), then the bytes taken as UTF-8 with
// every invalid sequence replaced by U+FFFD. The pairs are read by the object-form key rules
// of the record engine: exact keys, unknown names skipped, a repeated key refused (optional
// fields too), the first absent required field refused; there is no array form. Values are
// texts until the field's own rule converts them; an error of that conversion carries the
// key as its path ("limit: ..."), and no query error carries a position.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/record_engine.hpp"

namespace kivo::records {

struct QueryPair {
  std::string name;
  std::string value;
};

// "%" and two hex digits as that byte, a "%" without them kept as it is; with
// `plus_as_space` (form data) "+" is a space. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The decoded pairs in the order of the query.
std::vector<QueryPair> decode_query(std::string_view query);

// Every pair of the query by name; of a name given more than once the last value is kept.
std::map<std::string, std::string> read_query_map(std::string_view query);

// An unsigned decimal of at most 18446744073709551615: one optional leading "+", then one
// or more digits. Fails with "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type", whichever is met first.
Result<std::uint64_t> parse_query_unsigned(std::string_view text);

// The conversion of a query value into a field's value type.
template <class T>
struct QueryCodec;

template <>
struct QueryCodec<std::string> {
  static Result<void> read(std::string&& text, std::string& out) {
    out = std::move(text);
    return {};
  }
};

template <>
struct QueryCodec<std::uint64_t> {
  static Result<void> read(std::string&& text, std::uint64_t& out) {
    auto n = parse_query_unsigned(text);
    if (!n) return tl::unexpected(std::move(n.error()));
    out = *n;
    return {};
  }
};

// A present key always gives a value, the empty one too.
template <class T>
struct QueryCodec<std::optional<T>> {
  static Result<void> read(std::string&& text, std::optional<T>& out) { return QueryCodec<T>::read(std::move(text), out.emplace()); }
};

template <DeclaredRecord R>
Result<R, RecordReadError> read_query_record(std::string_view query) {
  using F = detail::Fields<R>;
  R out{};
  std::uint64_t filled = 0;
  for (QueryPair& pair : decode_query(query)) {
    int index = F::find(pair.name);
    if (index < 0) continue;
    if (filled & detail::bit(index)) return tl::unexpected(RecordReadError{duplicate_field(F::keys[index]), {}, {}});
    filled |= detail::bit(index);
    Result<void> converted;
    F::with_index(index, [&](auto I) {
      converted = QueryCodec<typename F::template value_type<I>>::read(std::move(pair.value), out.*std::get<I>(F::table).member);
      return true;
    });
    if (!converted) return tl::unexpected(RecordReadError{std::move(converted.error()), {}, std::move(pair.name)});
  }
  std::string missing;
  if (!Codec<R>::finish(out, filled, [&](std::string_view key) {
        missing = missing_field(key);
        return false;
      })) {
    return tl::unexpected(RecordReadError{std::move(missing), {}, {}});
  }
  return out;
}

}  // namespace kivo::records
