/*
 * Turns a request path into a file's bytes in two stages: static_relative_path filters the raw
 * path, then resolve finds the real file and tests it against root_. Either stage, or the read
 * itself, can come up empty, and serve then falls through to one shared 404 branch. The only state
 * is root_, which the constructor fixes.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/route_match.hpp"
#include "platform/files.hpp"

namespace kivo::http {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Component-wise, so "/srv/front" does not take in "/srv/front-old".
bool inside(const fs::path& root, const fs::path& path) {
  // A path shorter than the root leaves root_end short of its end and fails; the root itself
  // counts as inside.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)path_at;
  return root_end == root.end();
}

}  // namespace

StaticFiles::StaticFiles(const fs::path& folder) : root_(resolved(folder.empty() ? fs::path(".") : folder)) {}

std::optional<fs::path> StaticFiles::resolve(std::string_view relative) const {
  if (!root_) return std::nullopt;
  // An absolute `relative` would replace the root in operator/; the inside check below catches
  // that.
  auto real = resolved(relative.empty() ? *root_ : *root_ / fs::path(std::string(relative)));
  if (!real || !inside(*root_, *real)) return std::nullopt;
  auto status = platform::file_status(*real);
  if (!status) return std::nullopt;
  if (status->is_directory) {
    // The index may itself be a link, so it is resolved and checked again.
    real = resolved(*real / "index.html");
    if (!real || !inside(*root_, *real)) return std::nullopt;
    status = platform::file_status(*real);
    if (!status) return std::nullopt;
  }
  if (!status->is_regular) return std::nullopt;
  return real;
}

Reply StaticFiles::serve(std::string_view raw_path) const {
  Reply reply;
  Response& response = reply.response;
  if (auto relative = static_relative_path(raw_path)) {
    if (auto file = resolve(*relative)) {
      if (auto bytes = platform::read_file(*file)) {
        response.result(bhttp::status::ok);
        response.set(bhttp::field::content_type, content_type_for(file->filename().native()));
        response.body() = std::move(*bytes);
        return reply;
      }
    }
  }
  // The 404 is set first and stays even when the index is sent; without a readable index the body
  // is empty.
  response.result(bhttp::status::not_found);
  if (auto index = resolve("index.html")) {
    if (auto bytes = platform::read_file(*index)) {
      response.set(bhttp::field::content_type, content_type_for("index.html"));
      response.body() = std::move(*bytes);
    }
  }
  return reply;
}

}  // namespace kivo::http
