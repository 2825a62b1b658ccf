/*
 * Keeps the records of finished generations inside the service state and renders them as JSON.
 * Appending and copying take the same mutex; the JSON functions work on the records they are given
 * and need no lock.
 */
#include "bin/inference/audit.hpp"

#include "bin/inference/service_state.hpp"
#include "json/json_write.hpp"

namespace kivo::inference {

void record_audit_entry(InferenceServiceState& state, AuditRecord record) {
  std::lock_guard lock(state.audit_mutex_);
  // Dropping before adding keeps the size at 50 at most: a full ring goes to 49, then back to 50.
  if (state.audit_.size() >= kAuditRingSize) state.audit_.pop_front();
  state.audit_.push_back(std::move(record));
}

std::vector<AuditRecord> audit_snapshot(const InferenceServiceState& state) {
  std::lock_guard lock(state.audit_mutex_);
  return std::vector<AuditRecord>(state.audit_.begin(), state.audit_.end());
}

float tokens_per_second(std::uint32_t generated, std::uint64_t elapsed_ms) {
  // A run shorter than one millisecond can arrive as 0, and the division would give infinity or
  // NaN. Otherwise 64 tokens in 3200 ms are 64 / 3.2 = 20 per second.
  if (elapsed_ms == 0) return 0.0f;
  return static_cast<float>(generated) / (static_cast<float>(elapsed_ms) / 1000.0f);
}

json::Value audit_record_json(const AuditRecord& record) {
  json::Object object;
  object.set("elapsed_ms", record.elapsed_ms);
  object.set("first_token_ms", record.first_token_ms);
  object.set("generated_tokens", record.generated_tokens);
  object.set("model", record.model);
  object.set("request_id", record.request_id);
  object.set("stop_reason", record.stop_reason);
  object.set("tokens_per_sec", static_cast<double>(record.tokens_per_sec));
  return object;
}

std::string write_audit_record_json(const AuditRecord& record) { return json::write_compact(audit_record_json(record)); }

json::Value audit_list_json(const std::vector<AuditRecord>& records) {
  json::Array array;
  array.reserve(records.size());
  for (const AuditRecord& record : records) array.push_back(audit_record_json(record));
  return array;
}

std::string write_audit_list_json(const std::vector<AuditRecord>& records) {
  return json::write_compact(audit_list_json(records));
}

}  // namespace kivo::inference
