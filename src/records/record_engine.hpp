// The one record-reading engine. Every declared record (record_decl.hpp) is read by the
// same rules from three sources:
// - read_record_from_value: an already parsed JSON value (command arguments, store files,
//   bodies parsed first); the error has neither position nor path; read_record_from_object
//   is its object form alone;
// - read_record_from_text: JSON text, read straight into the record through the value
//   parser's cursor; every error carries " at line L column C";
// - read_record_tracking_path: JSON text, with the path of the element being read in front
//   of the error ("triage.priority: ...", none at the top level).
// An object is read by key (exact keys, unknown keys skipped unexamined, a field filled
// twice refused, then the first absent required field in declaration order refused, the
// others defaulted); an array by position (a short array defaulted or refused with the
// invalid-length error, a long one refused); any other kind refused as "struct Name".
// The first failure ends a read and nothing partial is handed out.
//
// Every function here is a pure function of its input: any thread, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "records/record_codecs.hpp"
#include "records/record_decl.hpp"
#include "records/record_errors.hpp"
#include "records/record_sources.hpp"

namespace kivo::records {

namespace detail {

template <class R>
struct Fields {
  static constexpr const auto& table = Record<R>::fields;
  static constexpr std::size_t count = field_count_v<R>;
  static_assert(count > 0 && count <= 64, "a record has 1 to 64 fields");
  using Seq = std::make_index_sequence<count>;

  template <std::size_t I>
  using value_type = typename std::remove_cvref_t<decltype(std::get<I>(table))>::value_type;

  static constexpr std::array<std::string_view, count> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, count>{std::get<I>(table).key...};
  }(Seq{});

  // The field whose key or alternative key is `key`, or -1.
  static int find(std::string_view key) {
    return []<std::size_t... I>(std::string_view k, std::index_sequence<I...>) {
      int found = -1;
      (void)((std::get<I>(table).matches(k) && (found = static_cast<int>(I), true)) || ...);
      return found;
    }(key, Seq{});
  }

  // Calls f(std::integral_constant<std::size_t, I>) for I == index; gives its result.
  template <class F>
  static bool with_index(int index, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = false;
      (void)(((index == static_cast<int>(I)) && (result = f(std::integral_constant<std::size_t, I>{}), true)) || ...);
      return result;
    }(Seq{});
  }

  // Calls f(std::integral_constant<std::size_t, I>) for every field in declaration order.
  template <class F>
  static void each(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }(Seq{});
  }
};

constexpr std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

}  // namespace detail

template <DeclaredRecord R>
struct Codec<R> {
  using F = detail::Fields<R>;

  static std::string expectation() { return struct_expectation(Record<R>::name); }
  static std::string arity() { return struct_arity_expectation(Record<R>::name, F::count); }

  // ---- from a JSON value

  template <detail::ValueRef V>
  static bool read(V& v, R& out, detail::ValueSource& s) {
    if (auto* object = v.as_object()) return read_object<V>(*object, out, s);
    if (auto* items = v.as_array()) return read_array(*items, out, s);
    return s.invalid_type(v, expectation());
  }

  template <class V, class O>
  static bool read_object(O& object, R& out, detail::ValueSource& s) {
    std::uint64_t filled = 0;
    for (const auto& member : object.members()) {
      int index = F::find(member.first);
      if (index < 0) continue;
      if (filled & detail::bit(index)) return s.fail(duplicate_field(F::keys[index]));
      filled |= detail::bit(index);
      // Members are reached through the const view that keeps the keys in order; a value
      // the caller handed over may still be moved out (its key is left alone).
      V& value = const_cast<V&>(member.second);
      bool ok = F::with_index(index, [&](auto I) {
        return Codec<typename F::template value_type<I>>::read(value, out.*std::get<I>(F::table).member, s);
      });
      if (!ok) return false;
    }
    return finish(out, filled, [&](std::string_view key) { return s.fail(missing_field(key)); });
  }

  template <class A>
  static bool read_array(A& items, R& out, detail::ValueSource& s) {
    const std::size_t n = items.size();
    bool ok = true;
    F::each([&](auto I) {
      if (!ok) return;
      const auto& f = std::get<I>(F::table);
      if (I < n) {
        ok = Codec<typename F::template value_type<I>>::read(items[I], out.*f.member, s);
      } else if (f.presence == Presence::required) {
        ok = s.fail(invalid_length(I, arity()));
      } else {
        f.apply_default(out.*f.member);
      }
    });
    if (ok && n > F::count) return s.fail(invalid_length(n, kFewerElements));
    return ok;
  }

  // ---- from JSON text

  static bool read(detail::TextSource& s, R& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c == '{') return read_text_object(s, out);
    if (c == '[') return read_text_array(s, out);
    return s.mismatch(c, expectation());
  }

  static bool read_text_object(detail::TextSource& s, R& out) {
    if (auto r = s.reader.enter(); !r) return s.fail(std::move(r.error()));
    std::uint64_t filled = 0;
    for (bool first = true;; first = false) {
      auto more = s.reader.next_member(first);
      if (!more) return s.fail(std::move(more.error()));
      if (!*more) break;
      auto key = s.reader.parse_string(s.scratch);
      if (!key) return s.fail(std::move(key.error()));
      std::string_view key_view = *key;
      int index = F::find(key_view);
      if (index >= 0 && (filled & detail::bit(index))) return s.fail_here(duplicate_field(F::keys[index]));
      // The key is wanted again only for the path of a failing value, by which time the
      // value's own strings would have overwritten a key that was unescaped into scratch.
      std::string unescaped_key;
      if (s.tracking() && key_view.data() == s.scratch.data()) {
        unescaped_key.assign(key_view);
        key_view = unescaped_key;
      }
      if (auto r = s.reader.parse_colon(); !r) return s.fail(std::move(r.error()));
      bool ok;
      if (index < 0) {
        json::TextReader before = s.reader;
        auto skipped = s.reader.skip_value(s.scratch);
        ok = skipped.has_value();
        if (!ok) {
          s.fail(std::move(skipped.error()));
          s.trace_inside(before);
        }
      } else {
        filled |= detail::bit(index);
        ok = F::with_index(index, [&](auto I) {
          return Codec<typename F::template value_type<I>>::read(s, out.*std::get<I>(F::table).member);
        });
      }
      if (!ok) {
        s.step_key(key_view);
        return false;
      }
    }
    s.reader.leave();
    // Reported at the closing brace of the object that lacks the field.
    return finish(out, filled, [&](std::string_view key) { return s.fail_here(missing_field(key)); });
  }

  static bool read_text_array(detail::TextSource& s, R& out) {
    if (auto r = s.reader.enter(); !r) return s.fail(std::move(r.error()));
    bool ok = true;
    bool closed = false;
    F::each([&](auto I) {
      if (!ok) return;
      const auto& f = std::get<I>(F::table);
      if (!closed) {
        auto more = s.reader.next_element(I == 0);
        if (!more) {
          ok = s.fail(std::move(more.error()));
          return;
        }
        if (*more) {
          if (!Codec<typename F::template value_type<I>>::read(s, out.*f.member)) {
            s.step_index(I);
            ok = false;
          }
          return;
        }
        closed = true;  // the ']' was consumed; errors below point at it
      }
      if (f.presence == Presence::required) {
        ok = s.fail_here(invalid_length(I, arity()));
      } else {
        f.apply_default(out.*f.member);
      }
    });
    if (!ok) return false;
    if (!closed) {
      // Every field was read: the array must end here.
      int c = s.reader.skip_whitespace_and_peek();
      if (c == ',') {
        s.reader.eat();
        bool comma_then_end = s.reader.skip_whitespace_and_peek() == ']';
        return s.fail_peek(comma_then_end ? json::ErrorCode::trailing_comma : json::ErrorCode::trailing_characters);
      }
      if (c == json::TextReader::kEnd) return s.fail_peek(json::ErrorCode::eof_while_parsing_list);
      if (c != ']') return s.fail_peek(json::ErrorCode::trailing_characters);
      s.reader.eat();
    }
    s.reader.leave();
    return true;
  }

  // ---- shared by the object forms of every source

  // After the last member: the first absent required field fails through `missing`, the
  // other absent fields take their defaults.
  template <class Missing>
  static bool finish(R& out, std::uint64_t filled, Missing&& missing) {
    bool ok = true;
    F::each([&](auto I) {
      const auto& f = std::get<I>(F::table);
      if (!ok || (filled & detail::bit(I))) return;
      if (f.presence == Presence::required) {
        ok = missing(f.key);
      } else {
        f.apply_default(out.*f.member);
      }
    });
    return ok;
  }

  // ---- writing

  // Compact, fields in declaration order under their main keys.
  static void write(const R& r, std::string& out) {
    out += '{';
    bool first = true;
    F::each([&](auto I) {
      const auto& f = std::get<I>(F::table);
      const auto& v = r.*f.member;
      if (f.left_out(v)) return;
      if (!first) out += ',';
      first = false;
      json::write_string(f.key, out);
      out += ':';
      Codec<typename F::template value_type<I>>::write(v, out);
    });
    out += '}';
  }

  // An object value, which holds its members in ascending byte order of their keys.
  static json::Value to_value(const R& r) {
    json::Object::Members members;
    members.reserve(F::count);
    F::each([&](auto I) {
      const auto& f = std::get<I>(F::table);
      const auto& v = r.*f.member;
      if (f.left_out(v)) return;
      members.emplace_back(std::string(f.key), Codec<typename F::template value_type<I>>::to_value(v));
    });
    return json::Value(json::Object::from_members(std::move(members)));
  }
};

// ---- entry points; T is a declared record or any other value type of record_codecs.hpp

namespace detail {

template <class T>
Result<T, RecordReadError> read_text(std::string_view bytes, bool track_path) {
  TextSource s(bytes, track_path);
  T out{};
  if (!Codec<T>::read(s, out)) return tl::unexpected(s.take_error());
  if (auto r = s.reader.finish(); !r) {
    s.fail(std::move(r.error()));
    return tl::unexpected(s.take_error());
  }
  return out;
}

template <class T, class V>
Result<T, RecordReadError> read_value(V& value) {
  ValueSource s;
  T out{};
  if (!Codec<T>::read(value, out, s)) return tl::unexpected(std::move(s.error));
  return out;
}

}  // namespace detail

// The value stays with the caller.
template <class T>
Result<T, RecordReadError> read_record_from_value(const json::Value& value) {
  return detail::read_value<T>(value);
}
// The value is handed over: its texts and values are moved into the record.
template <class T>
Result<T, RecordReadError> read_record_from_value(json::Value&& value) {
  return detail::read_value<T>(value);
}

// The object form alone, from the members of an object (for the callers that have already
// told an object from an array). The object stays with the caller / is handed over.
template <DeclaredRecord R>
Result<R, RecordReadError> read_record_from_object(const json::Object& object) {
  detail::ValueSource s;
  R out{};
  if (!Codec<R>::template read_object<const json::Value>(object, out, s)) return tl::unexpected(std::move(s.error));
  return out;
}
template <DeclaredRecord R>
Result<R, RecordReadError> read_record_from_object(json::Object&& object) {
  detail::ValueSource s;
  R out{};
  if (!Codec<R>::template read_object<json::Value>(object, out, s)) return tl::unexpected(std::move(s.error));
  return out;
}

// The whole input must be one value; only whitespace may follow it.
template <class T>
Result<T, RecordReadError> read_record_from_text(std::string_view bytes) {
  return detail::read_text<T>(bytes, false);
}

template <class T>
Result<T, RecordReadError> read_record_tracking_path(std::string_view bytes) {
  return detail::read_text<T>(bytes, true);
}

// A record of type R with every field at its default (required fields left empty), as an
// absent record takes them.
template <DeclaredRecord R>
R default_record() {
  R out{};
  Codec<R>::finish(out, 0, [](std::string_view) { return true; });
  return out;
}

// ---- list readers

Result<std::vector<std::string>, RecordReadError> vec_string_from_value(const json::Value& value);
Result<std::vector<json::Value>, RecordReadError> vec_value_from_value(const json::Value& value);
// A byte list: a JSON array of integers 0 to 255 ("a sequence", then "u8" for an element).
Result<std::vector<std::uint8_t>, RecordReadError> vec_byte_from_value(const json::Value& value);

// Each element read with the record's reader, in order; the first bad element fails all.
template <DeclaredRecord R>
Result<std::vector<R>, RecordReadError> records_from_value(const json::Value& value) {
  return read_record_from_value<std::vector<R>>(value);
}

// ---- command arguments

// The arguments of one desktop call as the command bridge delivers them: normally one JSON
// object of named arguments; a call can instead carry raw bytes, which no argument takes.
class CallArgs {
 public:
  CallArgs(const json::Value& arguments) : arguments_(&arguments) {}  // NOLINT: implicit on purpose
  static CallArgs bytes_payload() { return CallArgs(); }

  bool is_bytes() const { return arguments_ == nullptr; }
  // The argument under `key`, or nullptr (absent, or the arguments are not an object).
  const json::Value* find(std::string_view key) const;

 private:
  CallArgs() = default;
  const json::Value* arguments_ = nullptr;
};

// Picks the argument `key` of `command` and reads it as T. A failure gives the
// command-argument error: "invalid args `key` for command `command`: " + the cause (the
// reader's text, or the missing-key or bytes-payload text); it carries no position or path.
template <class T>
Result<T> parse_record_arg(std::string_view command, std::string_view key, CallArgs args) {
  if (args.is_bytes()) return fail(command_arg_error(command, key, bytes_payload_cause(command, key)));
  const json::Value* value = args.find(key);
  if (value == nullptr) return fail(command_arg_error(command, key, missing_required_key(command, key)));
  auto read = read_record_from_value<T>(*value);
  if (!read) return fail(command_arg_error(command, key, read.error().message));
  return std::move(*read);
}

// An optional argument: absent or null gives none.
template <class T>
Result<std::optional<T>> parse_optional_record_arg(std::string_view command, std::string_view key, CallArgs args) {
  if (args.is_bytes()) return fail(command_arg_error(command, key, bytes_payload_cause(command, key)));
  const json::Value* value = args.find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = read_record_from_value<T>(*value);
  if (!read) return fail(command_arg_error(command, key, read.error().message));
  return std::optional<T>(std::move(*read));
}

}  // namespace kivo::records
