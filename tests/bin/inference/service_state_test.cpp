#include <gtest/gtest.h>

#include "bin/inference/service_state.hpp"

namespace kivo::inference {
namespace {

TEST(ServiceState, FreshStateIsEmpty) {
  InferenceServiceState state;
  EXPECT_FALSE(state.worker_ready.load());
  EXPECT_FALSE(state.vision_ready.load());
  EXPECT_FALSE(state.busy.load());
  EXPECT_EQ(state.generated_tokens.load(), 0u);
  EXPECT_EQ(state.first_token_ms.load(), 0u);
  EXPECT_FALSE(state.model_loaded());
  EXPECT_EQ(state.model(), nullptr);
  EXPECT_EQ(state.active_model_name(), "");
  EXPECT_FALSE(state.job_sender().has_value());
  EXPECT_FALSE(state.backend_ready());
  EXPECT_FALSE(state.stop_requested());
}

TEST(ServiceState, SlotsAreSetOnce) {
  InferenceServiceState state;
  EXPECT_TRUE(state.set_active_model_name("a.gguf"));
  EXPECT_FALSE(state.set_active_model_name("b.gguf"));
  EXPECT_EQ(state.active_model_name(), "a.gguf");
  JobQueuePair queue = make_job_queue();
  EXPECT_TRUE(state.set_job_sender(queue.sender));
  EXPECT_FALSE(state.set_job_sender(queue.sender));
}

TEST(ServiceState, BusyIsATestAndSet) {
  InferenceServiceState state;
  EXPECT_TRUE(state.claim_busy());
  EXPECT_FALSE(state.claim_busy());
  EXPECT_TRUE(state.busy.load());
  state.release_busy();
  EXPECT_FALSE(state.busy.load());
  EXPECT_TRUE(state.claim_busy());
}

TEST(StopRequest, StopsOnlyTheGenerationItWasMeantFor) {
  InferenceServiceState state;
  // A stop while nothing ran yet has no generation to stop.
  state.request_stop();
  ASSERT_TRUE(state.claim_busy());
  const std::uint64_t first = state.current_generation();
  EXPECT_FALSE(state.stop_requested(first));

  state.request_stop();
  EXPECT_TRUE(state.stop_requested(first));
  EXPECT_TRUE(state.stop_requested());
  state.release_busy();

  // The next admission starts clear, whatever the stop of the one before.
  ASSERT_TRUE(state.claim_busy());
  const std::uint64_t second = state.current_generation();
  EXPECT_GT(second, first);
  EXPECT_FALSE(state.stop_requested(second));

  // A client of the first generation that goes away late does not stop the second.
  state.stop_generation(first);
  EXPECT_FALSE(state.stop_requested(second));
  EXPECT_FALSE(state.stop_requested());

  // Nor does it undo a stop of the second.
  state.stop_generation(second);
  state.stop_generation(first);
  EXPECT_TRUE(state.stop_requested(second));
  state.release_busy();
}

TEST(StopRequest, AStopAfterTheRunEndedDoesNotReachTheNextOne) {
  InferenceServiceState state;
  ASSERT_TRUE(state.claim_busy());
  state.release_busy();
  state.request_stop();  // POST /inference/stop with nothing running
  ASSERT_TRUE(state.claim_busy());
  EXPECT_FALSE(state.stop_requested());
  state.release_busy();
}

TEST(JobQueue, FirstInFirstOutAndTheEnds) {
  std::vector<int> ran;
  JobQueuePair queue = make_job_queue();
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(queue.sender.send(make_job([&ran, i](llama_context*) { ran.push_back(i); })));
  queue.sender = JobSender();  // the last sender gone: the worker's loop ends after the queue
  while (std::optional<JobBox> job = queue.receiver.next()) (*job)->run(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  JobQueuePair other = make_job_queue();
  { JobReceiver gone = std::move(other.receiver); }
  std::optional<JobBox> refused = other.sender.send(make_job([](llama_context*) {}));
  EXPECT_TRUE(refused.has_value());
  EXPECT_TRUE(JobSender().send(make_job([](llama_context*) {})).has_value());
}

}  // namespace
}  // namespace kivo::inference
