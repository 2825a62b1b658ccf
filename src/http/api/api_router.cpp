#include "http/api/api_router.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "http/api/alert_routes.hpp"
#include "http/api/chat_routes.hpp"
#include "http/api/distribution_routes.hpp"
#include "http/api/export_routes.hpp"
#include "http/api/field_session.hpp"
#include "http/api/health_routes.hpp"
#include "http/api/inference_routes.hpp"
#include "http/api/inventory_routes.hpp"
#include "http/api/patient_device_routes.hpp"
#include "http/api/patient_routes.hpp"
#include "http/api/public_routes.hpp"
#include "http/api/roster_routes.hpp"
#include "http/api/session_routes.hpp"
#include "http/api/setup_routes.hpp"
#include "http/api/stt_routes.hpp"
#include "http/api/task_routes.hpp"
#include "http/api/translate_routes.hpp"
#include "http/api/tts_routes.hpp"
#include "http/api/ward_routes.hpp"
#include "http/api/ws_routes.hpp"

namespace kivo::http::api {
namespace {

constexpr std::size_t kPublicBodyLimit = 64 * 1024;

}  // namespace

http::Handler build_router(const RouteFamily& extra_protected) {
  // One call per route family; each family's routes are protected by the check below.
  RouteGroup protected_group;
  add_patient_routes(protected_group);
  add_export_routes(protected_group);
  add_roster_routes(protected_group);
  add_task_routes(protected_group);
  add_patient_device_routes(protected_group);
  add_inventory_routes(protected_group);
  add_ward_routes(protected_group);
  add_chat_routes(protected_group);
  add_alert_routes(protected_group);
  add_inference_routes(protected_group);
  add_distribution_routes(protected_group);
  add_translate_routes(protected_group);
  add_stt_routes(protected_group);
  add_tts_routes(protected_group);
  if (extra_protected) extra_protected(protected_group);
  protected_group.wrap(require_field_session);
  protected_group.gate(field_session_refusal);
  protected_group.limit_body(kRequestBodyLimit);

  // The window's own transport for its uploads, and nobody else's: devices add no files, so
  // for any other caller the path is what it always was, a path without a route, answered
  // from its header block with no byte of a body read under the larger limit. The window may
  // add a file whatever role its session was minted with, as its command always could.
  RouteGroup upload_group;
  add_attachment_upload_routes(upload_group);
  upload_group.show_only_to(is_desktop_window_session);
  upload_group.limit_body(kAttachmentBodyLimit);

  RouteGroup public_group;
  add_health_routes(public_group);
  add_session_routes(public_group);
  add_setup_routes(public_group);
  add_public_routes(public_group);
  add_ws_routes(public_group);
  // Open to anyone on the network: what they read is a small JSON body at most.
  public_group.limit_body(kPublicBodyLimit);

  std::vector<RouteGroup> groups;
  groups.push_back(std::move(protected_group));
  groups.push_back(std::move(upload_group));
  groups.push_back(std::move(public_group));
  // The desktop window's pages call the loopback listener with a field session of their own.
  return build_handler(std::move(groups),
                       RouterOptions{.frontend_dir = locate_frontend_dir(), .cors_origin = std::string(kDesktopOrigin)});
}

http::Handler build_router() { return build_router(RouteFamily()); }

http::ServerOptions router_server_options() {
  http::ServerOptions options;
  options.body_limit = kAttachmentBodyLimit;
  return options;
}

}  // namespace kivo::http::api
