// The value types a record field can have, each read from a JSON value and from JSON text
// and written in both forms by one Codec<T>:
//
//   C++ member type              value type                     expectation
//   std::string                  text                           "a string"
//   bool                         boolean                        "a boolean"
//   double / float               64-bit / 32-bit float          "f64" / "f32"
//   std::int64_t, std::int32_t,  integers of that range         "i64", "i32",
//   std::uint64_t, std::uint32_t,                               "u64", "u32", "u8"
//   std::uint8_t
//   std::vector<T>               list of T                      "a sequence"
//   json::Object                 map from text to any value     "a map"
//   json::Value                  any JSON value                 (none)
//   std::optional<T>             optional T: null gives none    T's
//   a DeclaredEnum               enumeration                    "string or map"
//   a DeclaredRecord             nested record                  "struct Name"
//
// Interface of a Codec<T> (V is json::Value, or const json::Value when the value stays with
// the caller; from a mutable one texts and values are moved out instead of copied):
//   template <class V> static bool read(V& value, T& out, ValueSource&);
//   static bool read(TextSource&, T& out);      // from the next value in the text
//   static void write(const T&, std::string& out);   // compact text
//   static json::Value to_value(const T&);
// A read returns false after recording the error in the source; `out` is then unspecified.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/float_format.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/record_decl.hpp"
#include "records/record_sources.hpp"

namespace kivo::records {

template <class T>
struct Codec;

namespace detail {

template <class V>
concept ValueRef = std::same_as<std::remove_const_t<V>, json::Value>;

// Moves out of a value the caller handed over, copies from a borrowed one.
template <class V, class X>
decltype(auto) take(X& x) {
  if constexpr (std::is_const_v<V>) {
    return static_cast<const X&>(x);
  } else {
    return std::move(x);
  }
}

inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class Int>
constexpr std::string_view integer_expectation() {
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  else static_assert(sizeof(Int) == 0, "no expectation text for this integer type");
}

// Empty when the number fits; otherwise the error. A float is never an integer, whatever
// its value: 3.0, 1e2 and -0 (which the text classifies as a float) are all refused.
template <class Int>
std::string integer_error(const NumberParts& n, Int& out) {
  constexpr auto expectation = integer_expectation<Int>();
  switch (n.kind) {
    case json::NumberKind::floating: return invalid_type(render_number(n), expectation);
    case json::NumberKind::unsigned_int:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return invalid_value(render_number(n), expectation);
      }
      out = static_cast<Int>(n.u);
      return {};
    case json::NumberKind::signed_int:
      if constexpr (std::is_signed_v<Int>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          out = static_cast<Int>(n.i);
          return {};
        }
      }
      return invalid_value(render_number(n), expectation);
  }
  return {};
}

inline void write_integer(std::uint64_t n, std::string& out) { out += std::to_string(n); }
inline void write_integer(std::int64_t n, std::string& out) { out += std::to_string(n); }

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view expectation = "a string";

  template <detail::ValueRef V>
  static bool read(V& v, std::string& out, detail::ValueSource& s) {
    auto* text = v.as_string();
    if (text == nullptr) return s.invalid_type(v, expectation);
    out = detail::take<V>(*text);
    return true;
  }
  static bool read(detail::TextSource& s, std::string& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c != '"') return s.mismatch(c, expectation);
    s.reader.eat();
    auto text = s.reader.parse_string(s.scratch);
    if (!text) return s.fail(std::move(text.error()));
    out.assign(text->data(), text->size());
    return true;
  }
  static void write(const std::string& v, std::string& out) { json::write_string(v, out); }
  static json::Value to_value(const std::string& v) { return json::Value(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expectation = "a boolean";

  template <detail::ValueRef V>
  static bool read(V& v, bool& out, detail::ValueSource& s) {
    auto b = v.as_bool();
    if (!b) return s.invalid_type(v, expectation);
    out = *b;
    return true;
  }
  static bool read(detail::TextSource& s, bool& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c != 't' && c != 'f') return s.mismatch(c, expectation);
    s.reader.eat();
    auto r = s.reader.parse_ident(c == 't' ? "rue" : "alse");
    if (!r) return s.fail(std::move(r.error()));
    out = c == 't';
    return true;
  }
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
  static json::Value to_value(bool v) { return json::Value(v); }
};

// Floats: any number; an integer becomes the nearest float.
template <class F>
  requires std::is_same_v<F, double> || std::is_same_v<F, float>
struct Codec<F> {
  static constexpr std::string_view expectation = std::is_same_v<F, double> ? "f64" : "f32";

  static F convert(const detail::NumberParts& n) {
    if constexpr (std::is_same_v<F, double>) {
      return detail::to_f64(n);
    } else {
      return detail::to_f32(n);
    }
  }
  template <detail::ValueRef V>
  static bool read(V& v, F& out, detail::ValueSource& s) {
    if (!v.is_number()) return s.invalid_type(v, expectation);
    out = convert(detail::number_parts(v));
    return true;
  }
  static bool read(detail::TextSource& s, F& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (!detail::is_number_start(c)) return s.mismatch(c, expectation);
    auto t = s.reader.parse_number();
    if (!t) return s.fail(std::move(t.error()));
    out = convert(detail::number_parts(*t));
    return true;
  }
  static void write(F v, std::string& out) {
    if constexpr (std::is_same_v<F, double>) {
      json::format_f64(v, out);
    } else {
      json::format_f32(v, out);
    }
  }
  // A 32-bit float becomes the 64-bit float of the same value; non-finite becomes null.
  static json::Value to_value(F v) { return json::Value(static_cast<double>(v)); }
};

template <class Int>
  requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
struct Codec<Int> {
  static constexpr std::string_view expectation = detail::integer_expectation<Int>();

  template <detail::ValueRef V>
  static bool read(V& v, Int& out, detail::ValueSource& s) {
    if (!v.is_number()) return s.invalid_type(v, expectation);
    std::string error = detail::integer_error(detail::number_parts(v), out);
    return error.empty() || s.fail(std::move(error));
  }
  static bool read(detail::TextSource& s, Int& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (!detail::is_number_start(c)) return s.mismatch(c, expectation);
    // The classification of the raw token decides, not the parsed value: "-0" is a float.
    auto t = s.reader.parse_number();
    if (!t) return s.fail(std::move(t.error()));
    std::string error = detail::integer_error(detail::number_parts(*t), out);
    return error.empty() || s.fail_here(std::move(error));
  }
  static void write(Int v, std::string& out) {
    if constexpr (std::is_signed_v<Int>) {
      detail::write_integer(static_cast<std::int64_t>(v), out);
    } else {
      detail::write_integer(static_cast<std::uint64_t>(v), out);
    }
  }
  static json::Value to_value(Int v) { return json::Value(v); }
};

// Any JSON value, null included, taken unchanged.
template <>
struct Codec<json::Value> {
  template <detail::ValueRef V>
  static bool read(V& v, json::Value& out, detail::ValueSource&) {
    out = detail::take<V>(v);
    return true;
  }
  static bool read(detail::TextSource& s, json::Value& out) {
    json::TextReader before = s.reader;
    auto r = json::parse_value(s.reader, out);
    if (r) return true;
    s.fail(std::move(r.error()));
    s.trace_inside(before);
    return false;
  }
  static void write(const json::Value& v, std::string& out) { json::write_compact(v, out); }
  static json::Value to_value(const json::Value& v) { return v; }
};

// A map from text to any JSON value, held as an object (keys in byte order; from text a
// repeated key keeps its later value, as in any parsed object).
template <>
struct Codec<json::Object> {
  static constexpr std::string_view expectation = "a map";

  template <detail::ValueRef V>
  static bool read(V& v, json::Object& out, detail::ValueSource& s) {
    auto* object = v.as_object();
    if (object == nullptr) return s.invalid_type(v, expectation);
    out = detail::take<V>(*object);
    return true;
  }
  static bool read(detail::TextSource& s, json::Object& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c != '{') return s.mismatch(c, expectation);
    json::Value parsed;
    if (!Codec<json::Value>::read(s, parsed)) return false;
    out = std::move(*parsed.as_object());
    return true;
  }
  static void write(const json::Object& v, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(key, out);
      out += ':';
      json::write_compact(item, out);
    }
    out += '}';
  }
  static json::Value to_value(const json::Object& v) { return json::Value(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expectation = "a sequence";

  template <detail::ValueRef V>
  static bool read(V& v, std::vector<T>& out, detail::ValueSource& s) {
    auto* items = v.as_array();
    if (items == nullptr) return s.invalid_type(v, expectation);
    out.clear();
    out.reserve(items->size());
    for (auto& item : *items) {
      if (!Codec<T>::read(item, out.emplace_back(), s)) return false;
    }
    return true;
  }
  static bool read(detail::TextSource& s, std::vector<T>& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c != '[') return s.mismatch(c, expectation);
    if (auto r = s.reader.enter(); !r) return s.fail(std::move(r.error()));
    out.clear();
    for (std::size_t i = 0;; ++i) {
      auto more = s.reader.next_element(i == 0);
      if (!more) return s.fail(std::move(more.error()));
      if (!*more) break;
      if (!Codec<T>::read(s, out.emplace_back())) {
        s.step_index(i);
        return false;
      }
    }
    s.reader.leave();
    return true;
  }
  static void write(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(v[i], out);
    }
    out += ']';
  }
  static json::Value to_value(const std::vector<T>& v) {
    json::Array items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(Codec<T>::to_value(item));
    return json::Value(std::move(items));
  }
};

// Null (or, for a field, absence) gives none; anything else must be a valid T.
template <class T>
struct Codec<std::optional<T>> {
  template <detail::ValueRef V>
  static bool read(V& v, std::optional<T>& out, detail::ValueSource& s) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), s);
  }
  static bool read(detail::TextSource& s, std::optional<T>& out) {
    if (s.reader.skip_whitespace_and_peek() == 'n') {
      s.reader.eat();
      if (auto r = s.reader.parse_ident("ull"); !r) return s.fail(std::move(r.error()));
      out.reset();
      return true;
    }
    return Codec<T>::read(s, out.emplace());
  }
  static void write(const std::optional<T>& v, std::string& out) {
    if (v) {
      Codec<T>::write(*v, out);
    } else {
      out += "null";
    }
  }
  static json::Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : json::Value(); }
};

// One name out of a fixed list: the name as a string, or an object whose only member has
// the name as key and null as value.
template <DeclaredEnum E>
struct Codec<E> {
  static constexpr std::string_view expectation = "string or map";
  static constexpr auto& names = EnumNames<E>::names;
  // A unit variant carries nothing; its value in the object form must be null.
  static constexpr std::string_view unit_expectation = "unit variant";

  static bool find(std::string_view name, E& out) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }

  template <detail::ValueRef V>
  static bool read(V& v, E& out, detail::ValueSource& s) {
    if (auto* name = v.as_string()) {
      return find(*name, out) || s.fail(unknown_variant(*name, names));
    }
    auto* object = v.as_object();
    if (object == nullptr) return s.invalid_type(v, expectation);
    if (object->size() != 1) return s.fail(invalid_value("map", kSingleKeyMap));
    const auto& [name, payload] = *object->begin();
    if (!find(name, out)) return s.fail(unknown_variant(name, names));
    return payload.is_null() || s.invalid_type(payload, unit_expectation);
  }

  static bool read(detail::TextSource& s, E& out) {
    int c = s.reader.skip_whitespace_and_peek();
    if (c == '"') {
      s.reader.eat();
      auto name = s.reader.parse_string(s.scratch);
      if (!name) return s.fail(std::move(name.error()));
      return find(*name, out) || s.fail_here(unknown_variant(*name, names));
    }
    if (c == json::TextReader::kEnd) return s.fail_peek(json::ErrorCode::eof_while_parsing_value);
    if (c != '{') return s.fail_peek(json::ErrorCode::expected_some_value);
    if (auto r = s.reader.enter(); !r) return s.fail(std::move(r.error()));
    auto more = s.reader.next_member(true);
    if (!more) return s.fail(std::move(more.error()));
    if (!*more) return s.fail_here(invalid_value("map", kSingleKeyMap));
    auto name = s.reader.parse_string(s.scratch);
    if (!name) return s.fail(std::move(name.error()));
    if (!find(*name, out)) return s.fail_here(unknown_variant(*name, names));
    if (auto r = s.reader.parse_colon(); !r) return s.fail(std::move(r.error()));
    int p = s.reader.skip_whitespace_and_peek();
    if (p != 'n') return s.mismatch(p, unit_expectation);
    s.reader.eat();
    if (auto r = s.reader.parse_ident("ull"); !r) return s.fail(std::move(r.error()));
    more = s.reader.next_member(false);
    if (!more) return s.fail(std::move(more.error()));
    if (*more) return s.fail_here(invalid_value("map", kSingleKeyMap));
    s.reader.leave();
    return true;
  }

  static std::string_view name_of(E v) { return names[static_cast<std::size_t>(v)]; }
  static void write(E v, std::string& out) { json::write_string(name_of(v), out); }
  static json::Value to_value(E v) { return json::Value(name_of(v)); }
};

}  // namespace kivo::records
