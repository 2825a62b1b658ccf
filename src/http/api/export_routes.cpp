#include "http/api/export_routes.hpp"

#include <string>
#include <utility>

#include "commands/export/clinical_export.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/session_slots.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/query_records.hpp"
#include "text/base64.hpp"

namespace kivo::http::api {
namespace {

namespace ops = kivo::commands;
using boost::asio::awaitable;

// {key: document}, or the export's error with its status.
Reply document_answer(std::string_view key, Result<std::string> document) {
  if (!document) {
    const int status = status_for_error(document.error());
    return json_error_response(status, std::move(document.error()));
  }
  json::Object answer;
  answer.set(std::string(key), std::move(*document));
  return json_value_response(answer);
}

// The exports read and decrypt files, and the HTML record may wait on the translation service
// for each of its texts: they run on the model pool while the request's task waits, and count
// as model calls of the caller's session. The work takes its inputs by reference: they live in
// the awaiting frame until it is done.

awaitable<Reply> http_export_patient_pdf(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  Result<std::string> encoded = co_await run_model_work([&id]() -> Result<std::string> {
    auto pdf = ops::export_patient_pdf(*id);
    if (!pdf) return fail(std::move(pdf.error()));
    return text::base64_encode(*pdf);
  });
  co_return document_answer("pdf_base64", std::move(encoded));
}

awaitable<Reply> http_export_patient_html(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto query = read_query<records::PatientExportParams>(request);
  if (!query) co_return std::move(query.error());
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  Result<std::string> html = co_await run_model_work([&id, &query] { return ops::export_patient_html(*id, query->lang); });
  co_return document_answer("html", std::move(html));
}

awaitable<Reply> http_export_patient_ccda(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  Result<std::string> ccda = co_await run_model_work([&id] { return ops::export_patient_ccda(*id); });
  co_return document_answer("ccda", std::move(ccda));
}

awaitable<Reply> http_shift_report(RouteRequest& request) {
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  Result<std::string> html = co_await run_model_work([] { return ops::shift_report_html(std::nullopt); });
  co_return document_answer("html", std::move(html));
}

}  // namespace

void add_export_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/patients/{id}/pdf", http_export_patient_pdf);
  protected_group.add(Verb::get, "/api/patients/{id}/export", http_export_patient_html);
  protected_group.add(Verb::get, "/api/patients/{id}/ccda", http_export_patient_ccda);
  protected_group.add(Verb::get, "/api/reports/shift", http_shift_report, Input::none);
}

}  // namespace kivo::http::api
