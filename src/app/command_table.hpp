// The rows of the desktop command table. A row names the command, says where it runs and
// binds its operation to its arguments, in the order they are decoded:
//
//   command("get_patient", Execution::sync, &patients::get_patient, arg<std::string>("patientId")),
//   command("list_patients", Execution::sync, &patients::list_patients,
//           opt<std::string>("status"), opt<bool>("full")),
//
// arg<T> is a required argument, opt<T> an optional one (absent and null give none); T is
// any type the record reader takes (std::string, bool, std::uint64_t, std::int32_t,
// std::vector<std::uint8_t> for bytes, json::Value, std::vector<json::Value>, a declared
// record, a list of them). Arguments are decoded by the record reader's own rules and texts;
// the first failing argument refuses the call before the operation runs. An operation that
// takes an AppHandle& first gets the running application there. Its result becomes the
// reply: a Result's error text is the rejection; void is null; ReplyValue, json::Value and
// JsonText are sent as they are; anything else is written by its record writer (records in
// their declared field order, texts as strings, bytes as arrays of numbers).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/app_handle.hpp"
#include "app/invocation.hpp"
#include "platform/result.hpp"
#include "records/record_engine.hpp"

namespace kivo::app {

using runtime::AppHandle;

enum class Execution { sync, async };

using CommandResult = Result<ReplyValue>;
using Handler = std::function<CommandResult(const records::CallArgs& args, AppHandle& app)>;

struct CommandRow {
  std::string_view name;
  Execution execution = Execution::sync;
  Handler handler;
};

template <class T>
struct Arg {
  using type = T;
  std::string_view key;
  Result<T> decode(std::string_view command, const records::CallArgs& args) const {
    return records::parse_record_arg<T>(command, key, args);
  }
};

template <class T>
struct Opt {
  using type = std::optional<T>;
  std::string_view key;
  Result<std::optional<T>> decode(std::string_view command, const records::CallArgs& args) const {
    return records::parse_optional_record_arg<T>(command, key, args);
  }
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr Opt<T> opt(std::string_view key) {
  return {key};
}

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<tl::expected<T, E>> : std::true_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

template <class T>
CommandResult to_reply(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_result<V>::value) {
    if (!value) return fail(std::string(value.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return ReplyValue{json::Value()};
    } else {
      return to_reply(std::move(*value));
    }
  } else if constexpr (std::is_same_v<V, ReplyValue>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, json::Value>) {
    return ReplyValue{std::forward<T>(value)};
  } else if constexpr (std::is_same_v<V, JsonText>) {
    return ReplyValue{std::forward<T>(value)};
  } else {
    JsonText text;
    records::Codec<V>::write(value, text.text);
    return ReplyValue{std::move(text)};
  }
}

}  // namespace detail

template <class Op, class... Params>
CommandRow command(std::string_view name, Execution execution, Op op, Params... params) {
  Handler handler = [name, op, params...](const records::CallArgs& args, AppHandle& app) -> CommandResult {
    std::tuple<std::optional<typename Params::type>...> values;
    std::string failure;
    auto decode_one = [&](auto& slot, const auto& param) {
      auto decoded = param.decode(name, args);
      if (!decoded) {
        failure = std::move(decoded.error());
        return false;
      }
      slot.emplace(std::move(*decoded));
      return true;
    };
    const bool decoded = std::apply([&](auto&... slots) { return (decode_one(slots, params) && ...); }, values);
    if (!decoded) return fail(std::move(failure));
    auto call = [&](auto&... slots) -> decltype(auto) {
      if constexpr (std::is_invocable_v<const Op&, AppHandle&, typename Params::type...>) {
        return std::invoke(op, app, std::move(*slots)...);
      } else {
        return std::invoke(op, std::move(*slots)...);
      }
    };
    using R = decltype(std::apply(call, values));
    if constexpr (std::is_void_v<R>) {
      std::apply(call, values);
      return ReplyValue{json::Value()};
    } else {
      return detail::to_reply(std::apply(call, values));
    }
  };
  return CommandRow{name, execution, std::move(handler)};
}

}  // namespace kivo::app
