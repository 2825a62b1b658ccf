#include "http/api/export_routes.hpp"

#include <string>
#include <utility>

#include "commands/export/clinical_export.hpp"
#include "http/answers.hpp"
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

awaitable<Reply> http_export_patient_pdf(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto pdf = ops::export_patient_pdf(*id);
  if (!pdf) co_return document_answer("pdf_base64", tl::unexpected(std::move(pdf.error())));
  co_return document_answer("pdf_base64", text::base64_encode(*pdf));
}

awaitable<Reply> http_export_patient_html(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto query = read_query<records::PatientExportParams>(request);
  if (!query) co_return std::move(query.error());
  co_return document_answer("html", ops::export_patient_html(*id, query->lang));
}

awaitable<Reply> http_export_patient_ccda(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return document_answer("ccda", ops::export_patient_ccda(*id));
}

awaitable<Reply> http_shift_report(RouteRequest&) {
  co_return document_answer("html", ops::shift_report_html(std::nullopt));
}

}  // namespace

void add_export_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/patients/{id}/pdf", http_export_patient_pdf);
  protected_group.add(Verb::get, "/api/patients/{id}/export", http_export_patient_html);
  protected_group.add(Verb::get, "/api/patients/{id}/ccda", http_export_patient_ccda);
  protected_group.add(Verb::get, "/api/reports/shift", http_shift_report, Input::none);
}

}  // namespace kivo::http::api
