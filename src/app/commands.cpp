#include "app/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/patient_attachments.hpp"
#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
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

}  // namespace

std::vector<CommandRow> app_commands() {
  return {
      command("startup_status", Execution::sync, &startup_status_reply),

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
  };
}

}  // namespace kivo::app
