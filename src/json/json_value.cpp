/*
 * Keeps object members in a sorted vector and converts stored numbers without changing their
 * meaning. Lookup, insertion and removal go through one binary search, so each of them relies on
 * the order that from_members and set maintain. Value's queries depend on which variant
 * alternative is held and answer with nullopt when it does not fit.
 */
#include "json/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kivo::json {

// A growing vector copies its elements if their move could throw, which for nested values would be
// a deep copy.
static_assert(std::is_nothrow_move_constructible_v<Value>, "vectors of values must move, not copy");
static_assert(std::is_nothrow_move_assignable_v<Value>);

namespace {

bool key_less(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

// Finds the first member whose key is not less than key. It may be the end or a different key, so
// callers must compare before using it.
Object::Members::const_iterator lower_bound(const Object::Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

Object Object::from_members(Members members) {
  // Strictly ascending means sorted and free of duplicates: nothing to do.
  auto first_disorder = std::adjacent_find(members.begin(), members.end(),
                                           [](const Member& a, const Member& b) { return !(a.first < b.first); });
  if (first_disorder == members.end()) return Object(std::move(members));

  // Stable, so among equal keys the text order survives and the last one can be kept.
  std::stable_sort(members.begin(), members.end(), key_less);
  // Compacts in place: a member is skipped when the next has the same key, so the last of each run
  // stays. From b:1, a:2, b:3 the sort gives a:2, b:1, b:3; b:1 is skipped, b:3 moves to slot 1
  // and the tail is erased.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    // Avoids moving a member onto itself, which could lose its content.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  return Object(std::move(members));
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound(members_, key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

// Removing const is allowed because this overload is only called on a non-const object.
Value* Object::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Object::set(std::string key, Value value) {
  // Turns the const iterator into a mutable one by its offset. An insertion at this place keeps
  // the order but shifts the later members, so earlier pointers and references to values may no
  // longer hold.
  auto pos = members_.begin() + (lower_bound(members_, key) - members_.cbegin());
  if (pos != members_.end() && pos->first == key) {
    pos->second = std::move(value);
    return pos->second;
  }
  return members_.emplace(pos, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Members have one fixed order, so objects filled in different orders compare equal.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(double d) noexcept {
  // Otherwise data_ keeps its default first alternative, which is null.
  if (std::isfinite(d)) data_ = d;
}

Value::Kind Value::kind() const noexcept {
  // One entry per variant alternative, in the same order; the three number alternatives share a
  // kind.
  static constexpr Kind kinds[] = {Kind::null,   Kind::boolean, Kind::number, Kind::number,
                                   Kind::number, Kind::string,  Kind::array,  Kind::object};
  return kinds[data_.index()];
}

std::optional<Value::NumberKind> Value::number_kind() const noexcept {
  switch (data_.index()) {
    case 2: return NumberKind::unsigned_int;
    case 3: return NumberKind::signed_int;
    case 4: return NumberKind::floating;
    default: return std::nullopt;
  }
}

std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&data_)) return *f;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    // A larger value would turn negative in the cast, so it is refused.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  // A signed alternative needs no check, because the constructors store only negative integers
  // there.
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

}  // namespace kivo::json
