/*
 * Builds the table that ties each command name to an operation, to the way it is run and to the
 * keys its arguments are read from. When a row's handler is called, it decodes the arguments in
 * the order of the row, passes them to the operation by position and turns the result into a reply
 * or a rejection. Most rows point straight at an operation of another module. The small functions
 * in front of the table adapt the others: they reshape arguments, choose how a reply is written,
 * or refuse. Building the table runs no operation, and no state is kept here.
 */
#include "app/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/inference/inference_oneshot.hpp"
#include "commands/distribution/checksums_file.hpp"
#include "commands/distribution/distribution_commands.hpp"
#include "commands/distribution/warmup_commands.hpp"
#include "commands/export/clinical_export.hpp"
#include "commands/inference/inference_stream.hpp"
#include "commands/logistics/avatars.hpp"
#include "commands/logistics/inventory.hpp"
#include "commands/logistics/inventory_activity.hpp"
#include "commands/logistics/inventory_locations.hpp"
#include "commands/logistics/roster.hpp"
#include "commands/logistics/site_map.hpp"
#include "commands/logistics/tasks.hpp"
#include "commands/logistics/wards.hpp"
#include "commands/patient_attachments.hpp"
#include "commands/patient_index.hpp"
#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "commands/setup/certificates.hpp"
#include "commands/setup/device_trust.hpp"
#include "commands/setup/onboarding.hpp"
#include "commands/stt/stt_commands.hpp"
#include "commands/translation/translate_commands.hpp"
#include "commands/live_translation/live_commands.hpp"
#include "commands/tts/tts_commands.hpp"
#include "mesh/alerts.hpp"
#include "mesh/chat.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/mesh_status.hpp"
#include "mesh/qr_links.hpp"
#include "mesh/session_grant.hpp"
#include "models/health.hpp"
#include "models/inference_sidecar/performance_profile.hpp"
#include "records/alert_requests.hpp"
#include "records/chat_message.hpp"
#include "records/inference_request.hpp"
#include "records/inventory_records.hpp"
#include "records/patient_record.hpp"
#include "records/roster_member.hpp"
#include "records/speech_requests.hpp"
#include "records/task_record.hpp"
#include "records/ward_config.hpp"
#include "startup/startup_state.hpp"
#include "json/json_write.hpp"

namespace kivo::app {
namespace {

using records::PatientEvent;
using records::PatientRecord;
namespace ops = kivo::commands;

// The whole summary list, the one the window asks for most, is the index's written text; the
// filtered and full lists are built for the call and written straight from the shared list.
ReplyValue list_patients_reply(const std::optional<std::string>& status, const std::optional<bool>& full) {
  // An absent `full` and a false one count the same, so a call without arguments and one with only
  // full = false both take this path. A status that is present does not, even when it is an empty
  // string, because the test asks whether the optional holds a value and not what the value is.
  // The index's text goes out exactly as it stands, so it has to be complete JSON already; no
  // record writer runs over it on the way to the page.
  if (!status && !full.value_or(false)) return JsonText{*ops::indexed_patient_list_text().json};
  // Reached when a status is given or `full` is true; both optionals are handed on unchanged, so
  // what a combination selects is decided by the list operation alone. For example, status "x"
  // without `full` arrives there as "x" and an empty optional. The written text must be wrapped in
  // JsonText: the ReplyValue made from it passes through to_reply untouched, while a bare string
  // would go to the writer for texts and reach the page as one quoted string instead of a list.
  return JsonText{json::write_compact(*ops::list_patients(status, full))};
}

// The status is read anew at each call, so a page that asks repeatedly sees the state at the time
// of each request and not the one from when the table was built. The return type matters as much
// as the text: as JsonText the status is sent as the JSON it already is. Were the type changed to
// std::string, to_reply would hand it to the writer for texts, and the page would receive a string
// holding JSON that it had to parse a second time.
JsonText startup_status_reply() { return {startup::startup_status_json(startup::startup_status())}; }

// `all` is decoded, so a malformed one refuses the call, but the lookup does not depend on it.
json::Value public_patient_lookup_reply(const std::optional<std::string>& name, const std::optional<std::int32_t>&) {
  // The unnamed parameter has to stay for as long as the row lists opt<std::int32_t>("all"), since
  // the handler passes one value for each listed argument and the call would not compile with
  // fewer parameters. Values of 0 and 1 for `all` therefore give the same answer for the same
  // name. Taking the argument out means changing the row and this signature together, and a
  // malformed `all` would then no longer be refused. An absent or null name arrives as an empty
  // optional and is passed on like that.
  return ops::public_patient_lookup(name);
}

// Promoting another device to conductor is not offered: the encrypted store stays here.
Status mesh_promote_reply(const std::string& client_id) {
  // The refusal is an ordinary error result, so to_reply turns its text into the rejection the
  // page receives, and nothing is changed on the way. The id is put into the text as it was sent,
  // without checking that such a device exists: "tab-1" gives "Cannot promote tab-1: ..." whether
  // or not it is known. A call without clientId does not come this far; the decoder refuses it
  // with its own text. Keeping the row lets the page show this reason.
  return fail("Cannot promote " + client_id + ": KIVO v1 keeps encrypted storage on the installed conductor");
}

// The amount of a consumption or restock arrives as an InventoryRestock under `restock`.
Result<records::InventoryItem> consume_inventory_reply(const std::string& id, const records::InventoryRestock& restock,
                                                       const std::optional<std::string>& modified_by) {
  // Only `amount` is taken from the decoded record; its other fields, if the page sends them, have
  // no effect here. The amount is passed with the sign it came with, so the direction of the
  // change lies in the operation called and not in the number: the page sends 5 both to use up
  // five and to add five. This function checks neither the id nor the amount, so any limit on them
  // has to come from the record's decoding or from the operation.
  return ops::consume_inventory(id, restock.amount, modified_by);
}
// Has the same parameter and result types as consume_inventory_reply, so a row bound to the wrong
// one of the two would still compile and would move the stock the other way. When either row is
// edited, compare the command name with the function by eye. The keys in the row must also keep
// the order id, restock, modifiedBy, because the decoded values are matched to these parameters by
// position; the names written here play no part in it.
Result<records::InventoryItem> restock_inventory_reply(const std::string& id, const records::InventoryRestock& restock,
                                                       const std::optional<std::string>& modified_by) {
  // The Result is returned whole and opened later by to_reply: on success the item is written by
  // its record writer, with the fields in their declared order, and on failure the error's text
  // becomes the rejection. An adapter for an operation that can fail should hand its Result on in
  // this way, since returning the bare item would leave the error no path to the page. An absent
  // modifiedBy stays an empty optional, so the operation can tell it from an empty name.
  return ops::restock_inventory(id, restock.amount, modified_by);
}

}  // namespace

// Names and keys are string views kept inside the rows and handlers, so they must be literals or
// text that outlives the table. Arguments go to the operation by position: for
// update_patient_status, patientId "p1" and status "x" become the call ("p1", "x"). The compiler
// can't notice two keys of the same type in the wrong order, as with the three strings of
// react_to_message, so check a new row against the operation's declaration. An opt argument needs
// a parameter that accepts std::optional. A void operation such as trigger_uninstall answers null.
std::vector<CommandRow> app_commands() {
  return {
      command("startup_status", Execution::sync, &startup_status_reply),
      command("get_health", Execution::sync, [] { return models::get_health(); }),

      // the language model
      command("list_models", Execution::sync, &ops::list_models),
      command("inference_complete", Execution::sync, &ops::inference_complete, arg<records::InferenceRequest>("request")),
      command("inference_stream", Execution::async, &ops::run_inference_stream, arg<records::InferenceRequest>("request")),
      command("inference_stop", Execution::sync, &ops::inference_stop),
      command("inference_queue_status", Execution::sync, &ops::inference_queue_status),
      command("inference_performance_status", Execution::sync, &models::inference_performance_status),
      command("set_inference_performance", Execution::sync, &models::set_inference_performance, arg<std::string>("profile")),

      // translation and speech-to-text
      command("translate_status", Execution::sync, &ops::translate_status),
      command("translate_text", Execution::async, &ops::translate_text, arg<records::TranslateRequest>("request")),
      command("translate_batch", Execution::async, &ops::translate_batch, arg<records::BatchTranslateRequest>("request")),
      command("stt_health", Execution::sync, &ops::stt_health),
      command("stt_listen", Execution::sync, &ops::stt_listen, arg<std::string>("audioDataB64"), opt<std::string>("language")),

      // speech output
      command("tts_health", Execution::sync, &ops::tts::tts_health),
      command("tts_voices", Execution::sync, &ops::tts::tts_voices),
      command("tts_queue_status", Execution::sync, &ops::tts::tts_queue_status),
      command("tts_synthesize", Execution::sync, &ops::tts::tts_synthesize, arg<records::SynthesizeRequest>("request")),
      command("tts_synthesize_multi", Execution::sync, &ops::tts::tts_synthesize_multi,
              arg<records::MultiSynthRequest>("request")),

      // live and call speech translation
      command("translate_stream_live", Execution::async, &ops::live::translate_stream_live,
              arg<records::TranslateStreamRequest>("request")),
      command("translate_stream_oneshot", Execution::sync, &ops::live::translate_stream_oneshot,
              arg<records::TranslateStreamRequest>("request")),
      command("translate_live_segment", Execution::sync, &ops::live::translate_live_segment,
              arg<records::LiveSegmentRequest>("request")),
      command("translate_live_end", Execution::sync, &ops::live::translate_live_end, arg<std::string>("sessionId")),
      command("translate_live_health", Execution::sync, &ops::live::translate_live_health),
      command("call_translate_chunk", Execution::sync, &ops::live::call_translate_chunk,
              arg<records::CallTranslateChunk>("request")),

      // setup, certificates and onboarding
      command("setup_status", Execution::sync, &setup::setup_status),
      command("onboarding_status", Execution::sync, &setup::onboarding_status),
      command("onboarding_complete", Execution::sync, &setup::onboarding_complete, opt<std::string>("language")),
      command("reset_onboarding", Execution::sync, &setup::reset_onboarding),
      command("regenerate_certs", Execution::sync, &setup::regenerate_certs),
      command("download_ca_pem", Execution::sync, &setup::download_ca_pem),
      command("download_mobileconfig", Execution::sync, &setup::download_mobileconfig),

      // patients
      command("list_patients", Execution::sync, &list_patients_reply, opt<std::string>("status"), opt<bool>("full")),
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

      // clinical exports; the HTML record may wait on the translation service for each of its
      // texts, so it runs on the task pool rather than on the window's thread
      command("export_patient_pdf", Execution::sync, &ops::export_patient_pdf, arg<std::string>("patientId")),
      command("export_patient_ccda", Execution::sync, &ops::export_patient_ccda, arg<std::string>("patientId")),
      command("export_patient_html", Execution::async, &ops::export_patient_html, arg<std::string>("patientId"),
              opt<std::string>("lang")),
      command("shift_report_html", Execution::sync, &ops::shift_report_html, opt<std::string>("lang")),

      // inventory
      command("get_inventory", Execution::sync, &ops::get_inventory),
      command("add_inventory_item", Execution::sync, &ops::add_inventory_item,
              arg<records::InventoryItem>("item")),
      command("delete_inventory_item", Execution::sync, &ops::delete_inventory_item, arg<std::string>("id")),
      command("consume_inventory", Execution::sync, &consume_inventory_reply, arg<std::string>("id"),
              arg<records::InventoryRestock>("restock"), opt<std::string>("modifiedBy")),
      command("restock_inventory", Execution::sync, &restock_inventory_reply, arg<std::string>("id"),
              arg<records::InventoryRestock>("restock"), opt<std::string>("modifiedBy")),
      command("get_inventory_locations", Execution::sync, &ops::get_inventory_locations),
      command("add_inventory_location", Execution::sync, &ops::add_inventory_location,
              arg<records::InventoryLocation>("loc")),
      command("update_inventory_location", Execution::sync, &ops::update_inventory_location, arg<std::string>("id"),
              arg<records::InventoryLocation>("loc")),
      command("delete_inventory_location", Execution::sync, &ops::delete_inventory_location, arg<std::string>("id")),
      command("get_inventory_activity", Execution::sync, &ops::get_inventory_activity, opt<std::uint64_t>("limit")),
      command("clear_inventory_activity", Execution::sync, &ops::clear_inventory_activity),

      // wards and the site map
      command("list_wards", Execution::sync, &ops::list_wards),
      command("get_ward_config", Execution::sync, &ops::get_ward_config, opt<std::string>("id")),
      command("save_ward_config", Execution::sync, &ops::save_ward_config, arg<records::WardConfig>("config"),
              opt<std::string>("id")),
      command("delete_ward", Execution::sync, &ops::delete_ward, arg<std::string>("id")),
      command("load_sitemap", Execution::sync, &ops::load_sitemap),
      command("save_sitemap", Execution::sync, &ops::save_sitemap, arg<json::Value>("layout")),

      // the task board
      command("list_tasks", Execution::sync, &ops::list_tasks, opt<std::string>("status")),
      command("create_task", Execution::sync, &ops::create_task, arg<records::Task>("task")),
      command("update_task", Execution::sync, &ops::update_task, arg<std::string>("taskId"), arg<records::Task>("task")),
      command("delete_task", Execution::sync, &ops::delete_task, arg<std::string>("taskId")),
      command("claim_task", Execution::sync, &ops::claim_task, arg<std::string>("taskId"), opt<std::string>("memberId"),
              opt<std::string>("memberName")),

      // the roster and its avatars
      command("list_roster", Execution::sync, &ops::list_roster),
      command("add_roster_member", Execution::sync, &ops::add_roster_member, arg<records::RosterMember>("member")),
      command("update_roster_member", Execution::sync, &ops::update_roster_member, arg<std::string>("memberId"),
              arg<records::RosterMember>("member")),
      command("delete_roster_member", Execution::sync, &ops::delete_roster_member, arg<std::string>("memberId")),
      command("upload_avatar", Execution::sync, &ops::upload_avatar, arg<std::string>("memberId"),
              arg<std::vector<std::uint8_t>>("data")),
      command("get_avatar", Execution::sync, &ops::get_avatar, arg<std::string>("memberId")),

      // mesh and devices
      command("mesh_status", Execution::sync, &mesh::mesh_status),
      command("mesh_clients", Execution::sync, &mesh::mesh_clients),
      command("mesh_snapshot", Execution::sync, &mesh::mesh_snapshot),
      command("mesh_leader_info", Execution::sync, &mesh::mesh_leader_info),
      command("mesh_promote", Execution::sync, &mesh_promote_reply, arg<std::string>("clientId")),
      command("mesh_qr", Execution::sync, &mesh::mesh_qr, opt<std::string>("name"), opt<std::string>("role")),
      command("desktop_field_session", Execution::sync, &mesh::desktop_field_session, arg<std::string>("clientId"),
              opt<std::string>("name"), opt<std::string>("role")),
      command("patient_device_qr", Execution::sync, &mesh::patient_device_qr, arg<std::string>("patientId")),
      command("discharge_qr", Execution::sync, &mesh::discharge_qr, arg<std::string>("patientId"),
              opt<std::string>("lang")),
      command("public_lookup_qr", Execution::sync, &mesh::public_lookup_qr),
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

      // model packs
      command("distribution_status", Execution::sync, [] { return distribution::distribution_status(); }),
      command("distribution_checksums", Execution::sync, [] { return distribution::distribution_checksums(); }),
      command("set_checksums", Execution::sync, [](const json::Value& checksums) { return distribution::set_checksums(checksums); },
              arg<json::Value>("checksums")),
      command("distribution_download", Execution::async, &distribution::distribution_download,
              arg<records::DownloadRequest>("request")),
      command("distribution_download_all", Execution::async, &distribution::distribution_download_all,
              arg<std::vector<records::DownloadRequest>>("requests")),
      command("distribution_warmup", Execution::async,
              [](AppHandle& app) { return distribution::distribution_warmup(app); }),
      command("distribution_warmup_status", Execution::sync, [] { return distribution::distribution_warmup_status(); }),
      command("trigger_uninstall", Execution::sync, [] { distribution::trigger_uninstall(); }),
  };
}

}  // namespace kivo::app
