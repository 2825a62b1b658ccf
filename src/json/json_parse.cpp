#include "json/json_parse.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace kivo::json {

namespace {

// Recursive descent over the shared TextReader. Values are built in place (each element is
// parsed straight into its slot of the array or member list) and errors are parked in
// `error_`, so the hot path moves no Result objects around.
class Parser {
 public:
  explicit Parser(TextReader& reader, std::size_t element_budget = SIZE_MAX)
      : reader_(reader), element_budget_(element_budget) {}

  Result<Value, SyntaxError> run() {
    Value value;
    if (!parse_value(value) || !take(reader_.finish())) return tl::unexpected<SyntaxError>(std::move(*error_));
    return value;
  }

  Result<void, SyntaxError> run_one(Value& out) {
    if (!parse_value(out)) return tl::unexpected<SyntaxError>(std::move(*error_));
    return {};
  }

 private:
  template <typename T>
  bool take(Result<T, SyntaxError>&& r) {
    if (r) return true;
    error_ = std::move(r.error());
    return false;
  }

  bool parse_value(Value& out) {
    int c = reader_.skip_whitespace_and_peek();
    if (element_budget_ == 0 && c != TextReader::kEnd) return fail(reader_.peek_error(std::string(kElementBudgetSpent)));
    --element_budget_;
    switch (c) {
      case TextReader::kEnd: return fail(reader_.peek_error(ErrorCode::eof_while_parsing_value));
      case 'n':
        reader_.eat();
        return take(reader_.parse_ident("ull"));
      case 't':
        reader_.eat();
        if (!take(reader_.parse_ident("rue"))) return false;
        out = true;
        return true;
      case 'f':
        reader_.eat();
        if (!take(reader_.parse_ident("alse"))) return false;
        out = false;
        return true;
      case '"': {
        reader_.eat();
        auto s = reader_.parse_string(scratch_);
        if (!s) return take(std::move(s));
        out = std::string(*s);
        return true;
      }
      case '[': return parse_array(out);
      case '{': return parse_object(out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = reader_.parse_number();
          if (!n) return take(std::move(n));
          out = n->to_value();
          return true;
        }
        return fail(reader_.peek_error(ErrorCode::expected_some_value));
    }
  }

  // Elements and members are gathered on stacks shared by all levels and moved into a
  // container of exact size at the close, so each container allocates once instead of
  // growing. Nothing holds a reference into a stack across a nested parse, which may
  // reallocate it.
  bool parse_array(Value& out) {
    if (!take(reader_.enter())) return false;
    const std::size_t base = elements_.size();
    for (bool first = true;; first = false) {
      auto more = reader_.next_element(first);
      if (!more) return take(std::move(more));
      if (!*more) break;
      Value item;
      if (!parse_value(item)) return false;
      elements_.push_back(std::move(item));
    }
    reader_.leave();
    auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
    out = Array(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
    elements_.erase(from, elements_.end());
    return true;
  }

  bool parse_object(Value& out) {
    if (!take(reader_.enter())) return false;
    const std::size_t base = members_.size();
    for (bool first = true;; first = false) {
      auto more = reader_.next_member(first);
      if (!more) return take(std::move(more));
      if (!*more) break;
      auto key_view = reader_.parse_string(scratch_);
      if (!key_view) return take(std::move(key_view));
      std::string key(*key_view);
      Value item;
      if (!take(reader_.parse_colon()) || !parse_value(item)) return false;
      members_.emplace_back(std::move(key), std::move(item));
    }
    reader_.leave();
    auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
    out = Object::from_members(Object::Members(std::make_move_iterator(from), std::make_move_iterator(members_.end())));
    members_.erase(from, members_.end());
    return true;
  }

  bool fail(SyntaxError e) {
    error_ = std::move(e);
    return false;
  }

  TextReader& reader_;
  std::size_t element_budget_;
  std::string scratch_;
  Array elements_;
  Object::Members members_;
  std::optional<SyntaxError> error_;
};

}  // namespace

Result<Value, SyntaxError> parse(std::string_view bytes) {
  TextReader reader(bytes);
  return Parser(reader).run();
}

Result<Value, SyntaxError> parse(std::string_view bytes, std::size_t element_budget) {
  TextReader reader(bytes);
  return Parser(reader, element_budget).run();
}

Result<void, SyntaxError> parse_value(TextReader& reader, Value& out) { return Parser(reader).run_one(out); }

}  // namespace kivo::json
