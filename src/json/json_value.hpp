// The JSON value model shared by the store, the HTTP layer and the record readers.
//
// A Value is one of six kinds. A number holds exactly one of a non-negative 64-bit integer,
// a negative 64-bit integer or a finite double, so an integer read from text is never
// silently widened to a float (the record readers refuse 3.0 for an integer field).
// An Object keeps its members in ascending byte order of their keys, each key once, which
// is the order every writer emits. Values are plain data: cheap to move, deep to copy, no
// shared state, safe to use from any thread as long as one thread owns each value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::json {

class Value;

using Array = std::vector<Value>;

// Members sorted by key bytes (std::string compares as unsigned bytes), keys unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;
  using const_iterator = Members::const_iterator;

  Object() = default;

  // Builds an object from members in any order; of members with equal keys the later one
  // is kept (a parsed text that repeats a key keeps its last value). Already ordered input,
  // the common case for files this system wrote, is taken without sorting.
  static Object from_members(Members members);

  // nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts the member or replaces the value of an existing key; returns the stored value.
  Value& set(std::string key, Value value);
  // Returns whether a member was removed.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;

  // Iteration in key order. Keys cannot be changed in place (that would break the order);
  // values can be reached mutably through find().
  const_iterator begin() const;
  const_iterator end() const;
  const Members& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  explicit Object(Members members);
  Members members_;
};

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  enum class NumberKind { unsigned_int, signed_int, floating };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  // Every integer type; a non-negative value is stored as unsigned whatever its type, so
  // Value(5) == Value(5u) and a negative value is the only thing held as signed.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  // NaN and the infinities have no JSON form and become null.
  Value(double d) noexcept;
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}
  // A stray pointer would otherwise convert to bool.
  Value(const void*) = delete;

  Kind kind() const noexcept;
  bool is_null() const noexcept { return data_.index() == 0; }
  bool is_bool() const noexcept { return data_.index() == 1; }
  bool is_number() const noexcept { return data_.index() >= 2 && data_.index() <= 4; }
  bool is_string() const noexcept { return data_.index() == 5; }
  bool is_array() const noexcept { return data_.index() == 6; }
  bool is_object() const noexcept { return data_.index() == 7; }

  // None for every kind other than number.
  std::optional<NumberKind> number_kind() const noexcept;

  std::optional<bool> as_bool() const noexcept;
  // Any number; an integer becomes the nearest double.
  std::optional<double> as_f64() const noexcept;
  // Integers in the signed 64-bit range; never a float, even a whole one.
  std::optional<std::int64_t> as_i64() const noexcept;
  // Non-negative integers; never a float.
  std::optional<std::uint64_t> as_u64() const noexcept;

  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&data_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
  Object* as_object() noexcept { return std::get_if<Object>(&data_); }

  // Same kind and same content; numbers only with the same number kind (1 != 1.0).
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  // The alternative order is relied on by the is_* tests above.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// Defined here because they need Value complete.
inline Object::Object(Members members) : members_(std::move(members)) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

using Kind = Value::Kind;
using NumberKind = Value::NumberKind;

}  // namespace kivo::json
