// How a record is declared: once, as a table of its fields in declaration order, which the
// one generic engine (record_engine.hpp) reads from a JSON value, from JSON text, through
// the path-tracking layer and from a query string, and which the one generic writer
// (record_write.hpp) writes. A record type T is declared by specialising Record<T>:
//
//   template <> struct Record<HandoffClaims> {
//     static constexpr std::string_view name = "HandoffClaims";
//     static constexpr auto fields = std::tuple{
//         required("patient_id", &HandoffClaims::patient_id),
//         required("exp", &HandoffClaims::exp),
//     };
//   };
//
// The value type of each field is the member's C++ type (record_codecs.hpp lists them).
// Presence rules: required; defaulted (to the type's empty value, to a stated value, or to
// what a function returns, for defaults that are not literals); optional (the member is a
// std::optional, null and absence both give none); any JSON value (a json::Value member,
// null included). Alternative keys fill the same field; a field may be left out of the
// written form when it is none, or, for texts and lists, when it is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/json_value.hpp"

namespace kivo::records {

// Specialised once per record type: `name` and the tuple `fields`.
template <class T>
struct Record;

template <class T>
concept DeclaredRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

// Specialised once per enumeration: `names`, a std::array of the written names, where
// names[i] is the enumerator whose underlying value is i.
template <class E>
struct EnumNames;

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

enum class Presence { required, defaulted, optional, any };

// The default of a defaulted field that takes its value type's empty value.
struct EmptyDefault {};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M, class D = EmptyDefault>
struct Field {
  using record_type = R;
  using value_type = M;

  std::string_view key;
  M R::*member;
  Presence presence;
  D fallback{};
  std::array<std::string_view, 2> alternatives{};
  std::uint8_t alternative_count = 0;
  bool omit_when_none = false;
  bool omit_when_empty = false;

  // A second key that fills the same field (as written in the input, errors name `key`).
  constexpr Field also_as(std::string_view alternative) const {
    Field f = *this;
    f.alternatives[f.alternative_count++] = alternative;
    return f;
  }
  // The written forms leave the key out when the optional field is none.
  constexpr Field omitted_when_none() const {
    static_assert(is_optional_v<M>, "only an optional field can be left out");
    Field f = *this;
    f.omit_when_none = true;
    return f;
  }
  // The written forms leave the key out while the text or list is empty; reading it back
  // gives the empty default again, so only a defaulted field may be left out.
  constexpr Field omitted_when_empty() const {
    static_assert(requires(const M& m) { m.empty(); }, "only a text or a list can be left out when empty");
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }

  // Whether the written forms leave this field of `v` out.
  bool left_out(const M& v) const {
    if constexpr (is_optional_v<M>) {
      if (omit_when_none && !v) return true;
    }
    if constexpr (requires { v.empty(); }) {
      if (omit_when_empty && v.empty()) return true;
    }
    return false;
  }

  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::uint8_t i = 0; i < alternative_count; ++i) {
      if (k == alternatives[i]) return true;
    }
    return false;
  }

  // Puts the default of an absent field into `out` (the record was freshly made, so an
  // empty default or none is already there).
  void apply_default(M& out) const {
    if constexpr (std::is_same_v<D, EmptyDefault>) {
      (void)out;
    } else if constexpr (std::is_invocable_v<const D&>) {
      out = fallback();
    } else {
      out = M(fallback);
    }
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  static_assert(!is_optional_v<M>, "a required field holds a value, not an optional");
  return {key, member, Presence::required};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  static_assert(!is_optional_v<M>, "null is refused by a defaulted field: use optional()");
  return {key, member, Presence::defaulted};
}

template <class R, class M, class D>
constexpr Field<R, M, D> defaulted(std::string_view key, M R::*member, D fallback) {
  static_assert(!is_optional_v<M>, "null is refused by a defaulted field: use optional()");
  return {key, member, Presence::defaulted, fallback};
}

template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  static_assert(is_optional_v<M>, "an optional field is a std::optional member");
  return {key, member, Presence::optional};
}

template <class R>
constexpr Field<R, json::Value> any_value(std::string_view key, json::Value R::*member) {
  return {key, member, Presence::any};
}

template <class R>
inline constexpr std::size_t field_count_v = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

}  // namespace kivo::records
