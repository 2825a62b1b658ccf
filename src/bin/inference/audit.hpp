// The audit ring: the records of the last 50 finished generations, oldest first, and their
// JSON form. The ring lives in the service state behind a plain mutex, held only for an
// append or a copy; a failure elsewhere never leaves it unusable. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_value.hpp"

namespace kivo::inference {

class InferenceServiceState;

struct AuditRecord {
  std::string request_id;
  std::string model;
  std::uint32_t generated_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  float tokens_per_sec = 0.0f;
  std::string stop_reason;
  std::uint64_t first_token_ms = 0;  // 0 when nothing was emitted
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

inline constexpr std::size_t kAuditRingSize = 50;

// Appends the record; when the ring holds 50, the oldest goes first.
void record_audit_entry(InferenceServiceState& state, AuditRecord record);

// A copy of the ring, oldest first.
std::vector<AuditRecord> audit_snapshot(const InferenceServiceState& state);

// generated / (elapsed_ms / 1000) in 32-bit floating point, 0 when elapsed_ms is 0.
float tokens_per_second(std::uint32_t generated, std::uint64_t elapsed_ms);

// {"elapsed_ms":..,"first_token_ms":..,"generated_tokens":..,"model":"..","request_id":"..",
// "stop_reason":"..","tokens_per_sec":..}; the rate widened to 64 bits and written in its
// shortest round-trip form (12.3f gives 12.300000190734863).
json::Value audit_record_json(const AuditRecord& record);
std::string write_audit_record_json(const AuditRecord& record);
// A JSON array of those objects, in list order.
json::Value audit_list_json(const std::vector<AuditRecord>& records);
std::string write_audit_list_json(const std::vector<AuditRecord>& records);

}  // namespace kivo::inference
