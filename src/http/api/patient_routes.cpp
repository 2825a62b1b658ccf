/*
 * Maps the patient and attachment requests onto the commands. A handler takes its path parameters,
 * then its query or body, and returns the first failure as the reply before any command runs. The
 * results of most commands go straight through json_response; the list, the deletion of a patient
 * and the download build their replies by hand. Listing and uploading run on the blocking pool and
 * borrow from the waiting handler's frame. Uploads are registered apart from the other routes, on
 * a group of their own.
 */
#include "http/api/patient_routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "commands/patient_attachments.hpp"
#include "commands/patient_index.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/patient_record.hpp"
#include "records/query_records.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;
namespace ops = kivo::commands;
using boost::asio::awaitable;

// Both views point at string literals, so a type handed out by attachment_content_type stays valid
// for the whole run.
struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand without the dot and in lower case, and are compared byte for byte. The first
// match wins, so an extension belongs here once.
constexpr ContentType kAttachmentTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"hl7", "application/xml"},
    {"yml", "text/yaml"},
    {"yaml", "text/yaml"},
    {"rtf", "application/rtf"},
    {"dcm", "application/dicom"},
    {"dicom", "application/dicom"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
};

// Put before the reader's own message, so the caller learns both which input was refused and why.
constexpr std::string_view kInvalidPatient = "Invalid patient data: ";
constexpr std::string_view kInvalidEvent = "Invalid patient event: ";

// The record a body stands for, or the route's own 400.
Result<records::PatientRecord, Reply> patient_body(const RouteRequest& request) {
  // Two different failures leave here: a body that cannot be read as JSON keeps the reply of
  // read_json_body, while JSON that is no patient record gets the 400 with the prefix.
  auto body = read_json_body(request);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto record = records::read_patient_record(*body);
  if (!record) return tl::unexpected(json_error_response(400, std::string(kInvalidPatient) + record.error()));
  return std::move(*record);
}

// From the patient index on the blocking pool: a poll whose tag still holds gets 304 without
// the list being written at all.
awaitable<Reply> http_list_patients(RouteRequest& request) {
  const RequestMessage& message = request.request.message;
  const auto found = message.find(bhttp::field::if_none_match);
  // Copied into a string of its own, empty when the header is absent. The work below borrows it by
  // reference, which holds because this coroutine waits for that work to finish.
  const std::string asked = found == message.end() ? std::string() : std::string(found->value());
  co_return co_await run_blocking([&asked] {
    // Without the header there is nothing to compare, so the tag is not asked for separately.
    if (!asked.empty()) {
      const std::string tag = ops::indexed_patient_list_tag();
      if (if_none_match_names(asked, tag)) return not_modified_response(tag);
    }
    // The list may change after the tag was compared. The reply therefore carries the tag that
    // came with this text, not the earlier one, so that body and tag belong together.
    ops::PatientListText list = ops::indexed_patient_list_text();
    Reply reply = json_text_response(*list.json);
    reply.response.set(bhttp::field::etag, list.tag);
    // Patients' rows never rest in a browser's cache; the pollers keep their own copy.
    reply.response.set(bhttp::field::cache_control, "no-store");
    return reply;
  });
}

awaitable<Reply> http_create_patient(RouteRequest& request) {
  auto record = patient_body(request);
  if (!record) co_return std::move(record.error());
  // The record is moved into the command, as the handler has no further use for it.
  co_return json_response(ops::create_patient(std::move(*record)));
}

awaitable<Reply> http_get_patient(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(ops::get_patient(*id));
}

awaitable<Reply> http_update_patient(RouteRequest& request) {
  // The path parameter comes before the body, so when both are bad the caller hears about the
  // path.
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto record = patient_body(request);
  if (!record) co_return std::move(record.error());
  co_return json_response(ops::update_patient(*id, std::move(*record)));
}

awaitable<Reply> http_delete_patient(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  // Success carries no value, so the answer is built here. On failure the error text serves twice:
  // status_for_error picks the status code from it, and it is sent as the message.
  const Status deleted = ops::delete_patient(*id);
  if (!deleted) co_return json_error_response(status_for_error(deleted.error()), deleted.error());
  json::Object answer;
  answer.set("status", "deleted");
  co_return json_value_response(answer);
}

awaitable<Reply> http_add_patient_event(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto body = read_json_body(request);
  if (!body) co_return std::move(body.error());
  // The event may come bare or wrapped: {"event": X} and X itself are read alike. The pointer
  // leads into the body, which has to stay alive until the event has been read.
  const json::Value* chosen = &*body;
  if (const json::Object* object = body->as_object()) {
    // The presence of the key decides, not its value, so a wrapped value that is no event is
    // refused and the outer object is not tried instead.
    if (const json::Value* wrapped = object->find("event")) chosen = wrapped;
  }
  auto event = records::read_patient_event_value(*chosen);
  if (!event) co_return json_error_response(400, std::string(kInvalidEvent) + event.error());
  co_return json_response(ops::add_patient_event(*id, *event));
}

awaitable<Reply> http_update_patient_status(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  // The new status comes from the query string; this route reads no body.
  auto query = read_query<records::PatientStatusParams>(request);
  if (!query) co_return std::move(query.error());
  co_return json_response(ops::update_patient_status(*id, query->status));
}

// The one answer for every failed download, so a caller cannot tell a missing file from one that
// could not be read.
Reply attachment_not_found() {
  Reply reply;
  reply.response.result(bhttp::status::not_found);
  reply.response.body() = "Not found";
  return reply;
}

awaitable<Reply> http_get_attachment(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto filename = path_param(request, "filename");
  if (!filename) co_return std::move(filename.error());
  // Whatever went wrong, the caller learns only that there is nothing to fetch.
  auto bytes = ops::get_attachment(*id, *filename);
  if (!bytes) co_return attachment_not_found();
  Reply reply;
  reply.response.result(bhttp::status::ok);
  // Derived from the name in the path, not from the stored bytes.
  reply.response.set(bhttp::field::content_type, attachment_content_type(*filename));
  reply.response.set(bhttp::field::cache_control, "private, no-store");
  // Copied by range, so zero bytes inside the file are kept.
  reply.response.body().assign(bytes->begin(), bytes->end());
  co_return reply;
}

// The body is the file's bytes as they are, under the upload route's own limit: no JSON array
// of numbers, no form, so a 50 MiB video costs the conductor its size and not a multiple.
// Sealing and writing that much runs on the blocking pool, off the listener's threads.
awaitable<Reply> http_upload_attachment(RouteRequest& request) {
  // Tested before the path and the query, so an oversized upload gets 413 whatever else is wrong
  // with it.
  if (request.request.body_too_large) co_return plain_text_response(413, kAttachmentTooLarge);
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto query = read_query<records::AttachmentUploadParams>(request);
  if (!query) co_return std::move(query.error());
  // A reference, not a copy: the bytes stay in the request while the pool works on them.
  const std::string& bytes = request.request.message.body();
  // The lambda borrows the id, the query and the bytes from this coroutine. Awaiting the work here
  // is what keeps them alive; it must not be detached.
  Result<json::Value> stored =
      co_await run_blocking([&] { return ops::upload_attachment_bytes(*id, query->filename, bytes); });
  co_return json_response(stored);
}

awaitable<Reply> http_delete_attachment(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto filename = path_param(request, "filename");
  if (!filename) co_return std::move(filename.error());
  co_return json_response(ops::delete_attachment(*id, *filename));
}

}  // namespace

// Takes what follows the last dot, so "scan.old.pdf" is looked up as pdf. A name without a dot is
// looked up whole, so "txt" gives text/plain, and "scan." has an empty extension and gets the
// default.
std::string_view attachment_content_type(std::string_view filename) {
  const auto dot = filename.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? filename : filename.substr(dot + 1);
  for (const ContentType& row : kAttachmentTypes) {
    if (row.extension == extension) return row.type;
  }
  // The generic type for bytes of unknown kind, so an unlisted extension is still served.
  return "application/octet-stream";
}

void add_patient_routes(RouteGroup& protected_group) {
  // The only route added with Input::conditional, and its handler is the only one here that reads
  // If-None-Match.
  protected_group.add(Verb::get, "/api/patients", http_list_patients, Input::conditional);
  protected_group.add(Verb::post, "/api/patients", http_create_patient);
  protected_group.add(Verb::get, "/api/patients/{id}", http_get_patient);
  protected_group.add(Verb::put, "/api/patients/{id}", http_update_patient);
  protected_group.add(Verb::del, "/api/patients/{id}", http_delete_patient);
  protected_group.add(Verb::post, "/api/patients/{id}/events", http_add_patient_event);
  protected_group.add(Verb::put, "/api/patients/{id}/status", http_update_patient_status);
  // The names in braces are the keys the handlers give to path_param, so renaming one means
  // changing both sides.
  protected_group.add(Verb::get, "/api/patients/{id}/attachments/{filename}", http_get_attachment);
  protected_group.add(Verb::del, "/api/patients/{id}/attachments/{filename}", http_delete_attachment);
}

// Takes a group of its own because the body limit for uploads differs from that of the other
// routes. Its handler relies on body_too_large having been set for that limit.
void add_attachment_upload_routes(RouteGroup& upload_group) {
  upload_group.add(Verb::post, "/api/patients/{id}/attachments", http_upload_attachment);
}

}  // namespace kivo::http::api
