#include "app/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/patient_attachments.hpp"
#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "commands/setup/certificates.hpp"
#include "commands/setup/device_trust.hpp"
#include "commands/setup/onboarding.hpp"
#include "mesh/alerts.hpp"
#include "mesh/chat.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/mesh_status.hpp"
#include "records/alert_requests.hpp"
#include "records/chat_message.hpp"
#include "records/patient_record.hpp"
#include "startup/startup_state.hpp"

namespace kivo::app {
namespace {

using records::PatientEvent;
using records::PatientRecord;
namespace ops = kivo::commands;

JsonText startup_status_reply() { return {startup::startup_status_json(startup::startup_status())}; }

// `all` is decoded, so a malformed one refuses the call, but the lookup does not depend on it.
json::Value public_patient_lookup_reply(const std::optional<std::string>& name, const std::optional<std::int32_t>&) {
  return ops::public_patient_lookup(name);
}

// Promoting another device to conductor is not offered: the encrypted store stays here.
Status mesh_promote_reply(const std::string& client_id) {
  return fail("Cannot promote " + client_id + ": KIVO v1 keeps encrypted storage on the installed conductor");
}

}  // namespace

std::vector<CommandRow> app_commands() {
  return {
      command("startup_status", Execution::sync, &startup_status_reply),

      // setup, certificates and onboarding
      command("setup_status", Execution::sync, &setup::setup_status),
      command("onboarding_status", Execution::sync, &setup::onboarding_status),
      command("onboarding_complete", Execution::sync, &setup::onboarding_complete, opt<std::string>("language")),
      command("reset_onboarding", Execution::sync, &setup::reset_onboarding),
      command("regenerate_certs", Execution::sync, &setup::regenerate_certs),
      command("download_ca_pem", Execution::sync, &setup::download_ca_pem),
      command("download_mobileconfig", Execution::sync, &setup::download_mobileconfig),

      // patients
      command("list_patients", Execution::sync, &ops::list_patients, opt<std::string>("status"), opt<bool>("full")),
      command("get_patient", Execution::sync, &ops::get_patient, arg<std::string>("patientId")),
      command("create_patient", Execution::sync, &ops::create_patient, arg<PatientRecord>("record")),
      command("update_patient", Execution::sync, &ops::update_patient, arg<std::string>("patientId"),
              arg<PatientRecord>("record")),
      command("add_patient_event", Execution::sync, &ops::add_patient_event, arg<std::string>("patientId"),
              arg<PatientEvent>("event")),
      command("update_patient_status", Execution::sync, &ops::update_patient_status, arg<std::string>("patientId"),
              arg<std::string>("status")),
      command("delete_patient", Execution::sync, &ops::delete_patient, arg<std::string>("patientId")),
      command("upload_attachment", Execution::sync, &ops::upload_attachment, arg<std::string>("patientId"),
              arg<std::string>("filename"), arg<std::vector<std::uint8_t>>("data")),
      command("get_attachment", Execution::sync, &ops::get_attachment, arg<std::string>("patientId"),
              arg<std::string>("filename")),
      command("delete_attachment", Execution::sync, &ops::delete_attachment, arg<std::string>("patientId"),
              arg<std::string>("filename")),
      command("public_patient_lookup", Execution::sync, &public_patient_lookup_reply, opt<std::string>("name"),
              opt<std::int32_t>("all")),
      command("patient_restore", Execution::sync, &ops::patient_restore, arg<std::vector<json::Value>>("records")),
      command("patient_snapshot", Execution::sync, &ops::patient_snapshot),

      // mesh and devices
      command("mesh_status", Execution::sync, &mesh::mesh_status),
      command("mesh_clients", Execution::sync, &mesh::mesh_clients),
      command("mesh_snapshot", Execution::sync, &mesh::mesh_snapshot),
      command("mesh_leader_info", Execution::sync, &mesh::mesh_leader_info),
      command("mesh_promote", Execution::sync, &mesh_promote_reply, arg<std::string>("clientId")),
      command("active_video_calls", Execution::sync, &mesh::active_video_calls),

      // chat
      command("get_chat", Execution::sync, &mesh::get_chat, opt<std::uint64_t>("limit")),
      command("send_chat", Execution::sync, &mesh::send_chat, arg<records::ChatMessage>("msg")),
      command("react_to_message", Execution::sync, &mesh::react_to_message, arg<std::string>("messageId"),
              arg<std::string>("emoji"), arg<std::string>("memberName")),
      command("get_thread", Execution::sync, &mesh::get_thread, arg<std::string>("name"), arg<std::string>("myName")),
      command("clear_chat", Execution::sync, &mesh::clear_chat),
      command("upload_chat_attachment", Execution::sync, &mesh::upload_chat_attachment, arg<std::string>("filename"),
              arg<std::vector<std::uint8_t>>("data")),
      command("get_chat_attachment", Execution::sync, &mesh::get_chat_attachment, arg<std::string>("filename")),

      // alerts
      command("mesh_alert", Execution::sync, &mesh::mesh_alert, arg<records::AlertRequest>("req")),
      command("mesh_emergency", Execution::sync, &mesh::mesh_emergency, arg<records::EmergencyRequest>("req")),
      command("mesh_announcement", Execution::sync, &mesh::mesh_announcement, arg<records::AnnouncementRequest>("req")),
  };
}

}  // namespace kivo::app
