/*
 * Tests the record kept of finished generations: a bounded ring inside the service state, the JSON
 * written from it, and the token rate it carries. Records enter through record_audit_entry and
 * come back as a copied-out list from audit_snapshot, oldest first. The JSON tests compare whole
 * strings, so key order, escaping and number format are all fixed by them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bin/inference/audit.hpp"
#include "bin/inference/service_state.hpp"

namespace kivo::inference {
namespace {

AuditRecord numbered(int n) {
  return AuditRecord{"r" + std::to_string(n), "m.gguf", static_cast<std::uint32_t>(n), 1000, 1.0f, "eos", 5};
}

TEST(AuditRing, KeepsTheLastFiftyOldestFirst) {
  InferenceServiceState state;
  EXPECT_TRUE(audit_snapshot(state).empty());
  for (int n = 1; n <= 50; ++n) record_audit_entry(state, numbered(n));
  std::vector<AuditRecord> ring = audit_snapshot(state);
  ASSERT_EQ(ring.size(), 50u);
  EXPECT_EQ(ring.front().request_id, "r1");
  EXPECT_EQ(ring.back().request_id, "r50");

  // Entry 51 pushes out r1. Index 0 then holds r2 and index 49 holds r51, which is the i + 2
  // below.
  record_audit_entry(state, numbered(51));
  ring = audit_snapshot(state);
  ASSERT_EQ(ring.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ring[static_cast<std::size_t>(i)].request_id, "r" + std::to_string(i + 2));
}

TEST(AuditRing, AFailureWhileRecordingLeavesTheRingUsable) {
  // A thread that dies by throwing right after recording must not make the ring unreadable
  // for the audit route or later recorders.
  InferenceServiceState state;
  // The exception is caught inside the thread, since one that escapes a std::thread ends the
  // process. The join comes before the next record, so r1 is certain to be the older entry.
  std::thread failing([&] {
    try {
      record_audit_entry(state, numbered(1));
      throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  record_audit_entry(state, numbered(2));
  const std::vector<AuditRecord> ring = audit_snapshot(state);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[1].request_id, "r2");
}

TEST(AuditJson, SortedKeysAndTheRateWidenedToDouble) {
  // 12.3 has no exact float. Widened to double, the nearest one prints as 12.300000190734863, so
  // rounding the rate before writing would change the document.
  const AuditRecord record{"req-\"1\"", "tiny-medgemma-test.gguf", 37, 3008, 12.3f, "eos", 41};
  EXPECT_EQ(write_audit_record_json(record),
            "{\"elapsed_ms\":3008,\"first_token_ms\":41,\"generated_tokens\":37,\"model\":\"tiny-medgemma-test.gguf\","
            "\"request_id\":\"req-\\\"1\\\"\",\"stop_reason\":\"eos\",\"tokens_per_sec\":12.300000190734863}");
}

TEST(AuditJson, ListInOrderAndEmpty) {
  EXPECT_EQ(write_audit_list_json({}), "[]");
  // The second record holds the largest 32-bit and 64-bit values. They must be written as
  // integers, because a double cannot hold 18446744073709551615 exactly.
  const std::vector<AuditRecord> records = {
      {"a", "", 0, 0, 0.0f, "token_limit", 0},
      {"b\n", "m", 4294967295u, 18446744073709551615ull, 0.5f, "requested", 18446744073709551615ull},
  };
  EXPECT_EQ(write_audit_list_json(records),
            "[{\"elapsed_ms\":0,\"first_token_ms\":0,\"generated_tokens\":0,\"model\":\"\",\"request_id\":\"a\","
            "\"stop_reason\":\"token_limit\",\"tokens_per_sec\":0.0},"
            "{\"elapsed_ms\":18446744073709551615,\"first_token_ms\":18446744073709551615,"
            "\"generated_tokens\":4294967295,\"model\":\"m\",\"request_id\":\"b\\n\",\"stop_reason\":\"requested\","
            "\"tokens_per_sec\":0.5}]");
}

TEST(AuditRate, TokensPerSecondInSinglePrecision) {
  struct Case {
    std::uint32_t tokens;
    std::uint64_t elapsed_ms;
    float rate;
  };
  // No elapsed time gives a rate of 0 and no division by zero. Otherwise it is tokens times 1000
  // over milliseconds: 1 token in 3 ms is 333.33 per second. The comparison is exact, so a change
  // in the float arithmetic can show here.
  const Case cases[] = {
      {0, 0, 0.0f}, {10, 0, 0.0f}, {0, 500, 0.0f}, {10, 1000, 10.0f}, {1, 3, 333.333344f}, {123, 10000, 12.3f},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_per_second(c.tokens, c.elapsed_ms), c.rate) << c.tokens << "/" << c.elapsed_ms;
}

}  // namespace
}  // namespace kivo::inference
