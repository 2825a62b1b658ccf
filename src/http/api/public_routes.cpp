/*
 * Answers four public GETs. The board search passes its gates in a fixed order, known peer,
 * readable query, budget, before the index is searched on the blocking pool. The two handoff
 * downloads share one coroutine that takes the path id, the query and the credential in turn, then
 * builds the document on the model pool; the first step to fail decides the answer.
 */
#include "http/api/public_routes.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "commands/export/clinical_export.hpp"
#include "commands/patient_status.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/public_lookup_budget.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "mesh/handoff_token.hpp"
#include "mesh/qr_links.hpp"
#include "records/query_records.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;
namespace ops = kivo::commands;
using boost::asio::awaitable;

awaitable<Reply> http_public_patients(RouteRequest& request) {
  const auto& peer = request.request.peer;
  // A default-constructed endpoint has port 0 and the unspecified address; with no real peer there
  // is nothing to charge the lookup to.
  if (peer.port() == 0 && peer.address().is_unspecified()) {
    Reply reply;
    reply.response.result(bhttp::status::internal_server_error);
    co_return reply;
  }
  // A query that does not decode is refused before the budget is charged.
  auto query = read_query<records::PublicLookupParams>(request);
  if (!query) co_return std::move(query.error());
  // The charge is not given back, so a lookup that matches nobody still uses one of the address's
  // 20.
  if (!allow_public_lookup(peer.address(), std::chrono::steady_clock::now())) {
    Reply refused = json_error_with_message(429, "Too many family lookup requests");
    refused.response.set(bhttp::field::retry_after, "60");
    refused.response.set(bhttp::field::cache_control, "no-store");
    co_return refused;
  }
  // The name moves into a local of this coroutine's frame, which stays alive across the wait, so
  // the work on the pool can hold it by reference.
  std::optional<std::string> name = std::move(query->name);
  Reply reply = json_value_response(
      co_await run_blocking([&name] { return ops::public_patient_lookup(name); }));
  reply.response.set(bhttp::field::cache_control, "no-store");
  co_return reply;
}

awaitable<Reply> http_public_qr(RouteRequest&) { co_return json_value_response(mesh::public_lookup_qr()); }

enum class Handoff { html, ccda };

awaitable<Reply> handoff_export(RouteRequest& request, Handoff kind) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto query = read_query<records::HandoffExportParams>(request);
  if (!query) co_return std::move(query.error());
  // Checked against the id from the path before any pool work, so a refused credential never
  // starts an export.
  if (Status verified = mesh::verify_handoff_credential(query->handoff, *id); !verified) {
    co_return plain_text_response(401, verified.error());
  }
  // On the model pool: the record is read and decrypted, and the HTML record may wait on the
  // translation service for each of its texts.
  Result<std::string> document = co_await run_model_work([&id, &query, kind] {
    // Only the HTML export takes the language; `lang` on the ccda route is read with the query but
    // changes nothing in the document.
    return kind == Handoff::html ? ops::export_patient_html(*id, query->lang) : ops::export_patient_ccda(*id);
  });
  if (!document) co_return plain_text_response(404, document.error());
  json::Object answer;
  answer.set(kind == Handoff::html ? "html" : "ccda", std::move(*document));
  Reply reply = json_value_response(answer);
  reply.response.set(bhttp::field::cache_control, "private, no-store");
  co_return reply;
}

awaitable<Reply> http_public_handoff_export(RouteRequest& request) { return handoff_export(request, Handoff::html); }
awaitable<Reply> http_public_handoff_ccda(RouteRequest& request) { return handoff_export(request, Handoff::ccda); }

}  // namespace

void add_public_routes(RouteGroup& public_group) {
  public_group.add(Verb::get, "/api/public/patients", http_public_patients);
  public_group.add(Verb::get, "/api/public/qr", http_public_qr, Input::none);
  public_group.add(Verb::get, "/api/public/handoff/{id}/export", http_public_handoff_export);
  public_group.add(Verb::get, "/api/public/handoff/{id}/ccda", http_public_handoff_ccda);
}

}  // namespace kivo::http::api
