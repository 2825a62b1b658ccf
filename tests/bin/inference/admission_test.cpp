/*
 * Tests who gets the service's single generation slot, with which status the others are refused,
 * and when the slot is given back. Requests go through submit_stream_job, first against a bare
 * state, then against a tiny model with or without a worker. The busy flag in the shared state
 * links the tests: admission claims it, and a missing model, a dead worker, a dropped job and a
 * finished one must all leave it clear. Jobs sent ahead of a request hold or end the worker, which
 * fixes the order of events.
 */
#include <gtest/gtest.h>

#include <future>

#include "bin/inference/admission.hpp"
#include "bin/inference/completion.hpp"
#include "tiny_service.hpp"
#include "worker_gate.hpp"

namespace kivo::inference {
namespace {

InferenceRequest with_model_id(std::string model_id) {
  InferenceRequest request;
  request.prompt = "Hi";
  request.model_id = std::move(model_id);
  return request;
}

// Gives 0 for an admitted request. The Admitted value with its events dies on return, so a test
// that wants to follow the job calls submit_stream_job itself.
unsigned refusal(InferenceServiceState& state, InferenceRequest request) {
  Result<Admitted, unsigned> admitted = submit_stream_job(state, std::move(request), "id");
  return admitted ? 0u : admitted.error();
}

TEST(ModelId, EmptyOrExactlyTheServedName) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The comparison is exact: other case, a suffix, a leading space or a missing last letter is
  // each enough for a refusal.
  const Case cases[] = {{"", true}, {"medgemma", true}, {"MedGemma", false}, {"medgemma-4b", false},
                        {" medgemma", false}, {"medgemm", false}};
  for (const Case& c : cases) EXPECT_EQ(model_id_accepted(c.id), c.accepted) << c.id;
}

TEST(Admission, RefusalsOfAnEmptyStateInTheirOrder) {
  InferenceServiceState state;
  // Values other than zero, so that the checks below can tell counters left alone from counters
  // reset.
  state.generated_tokens.store(7);
  state.first_token_ms.store(9);

  // A model id is refused before busy is looked at, and busy is not touched.
  EXPECT_EQ(refusal(state, with_model_id("MedGemma")), 400u);
  EXPECT_FALSE(state.busy.load());
  ASSERT_TRUE(state.claim_busy());
  EXPECT_EQ(refusal(state, with_model_id("medgemma-4b")), 400u);
  EXPECT_TRUE(state.busy.load());

  // Busy: the running request's counters stay.
  EXPECT_EQ(refusal(state, with_model_id("")), 429u);
  EXPECT_EQ(state.generated_tokens.load(), 7u);
  EXPECT_EQ(state.first_token_ms.load(), 9u);
  state.release_busy();

  // No model: busy is given back, the counters were already reset.
  EXPECT_EQ(refusal(state, with_model_id("medgemma")), 503u);
  EXPECT_FALSE(state.busy.load());
  EXPECT_EQ(state.generated_tokens.load(), 0u);
  EXPECT_EQ(state.first_token_ms.load(), 0u);
}

TEST(Admission, AModelWithoutAWorkerIsNotReady) {
  test::load_runtime_backends();
  testing::TempFolder folder;
  ASSERT_TRUE(testing::write_tiny_model(folder / test::kTinyModelName));
  llama_model* model = llama_model_load_from_file((folder / test::kTinyModelName).c_str(), llama_model_default_params());
  ASSERT_NE(model, nullptr);
  InferenceServiceState state;
  ASSERT_TRUE(state.set_model(adopt_model(model)));
  EXPECT_EQ(refusal(state, with_model_id("")), 503u);
  EXPECT_FALSE(state.busy.load());
}

TEST(Admission, AWorkerThatHasEndedIsNotReady) {
  test::load_runtime_backends();
  test::TinyService service;
  ASSERT_TRUE(service.load());
  ASSERT_EQ(send_job(service.state, make_job([](llama_context*) { throw std::logic_error("fails"); })), JobSend::sent);
  // The worker ends some time after the throwing job was sent. Empty jobs probe it until the send
  // reports it gone; without this wait the request below could still be admitted.
  ASSERT_TRUE(testing::wait_until(
      [&] { return send_job(service.state, make_job([](llama_context*) {})) == JobSend::worker_gone; },
      std::chrono::seconds(20)));
  EXPECT_EQ(refusal(service.state, with_model_id("")), 503u);
  EXPECT_FALSE(service.state.busy.load());
}

TEST(Admission, AJobDroppedUnrunGivesBusyBack) {
  test::load_runtime_backends();
  test::TinyService service;
  ASSERT_TRUE(service.load());
  // The worker dies on a job queued ahead of the admitted one, which is then dropped unrun.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(send_job(service.state, make_job([released](llama_context*) {
              released.wait();
              throw std::logic_error("fails");
            })),
            JobSend::sent);
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, with_model_id(""), "queued");
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(service.state.busy.load());
  release.set_value();
  // No event arrives because the job never ran. Busy is read straight afterwards, so it has to be
  // released no later than the events end.
  EXPECT_EQ(test::drain(admitted->events), std::vector<std::string>{});
  EXPECT_FALSE(service.state.busy.load());
  EXPECT_EQ(refusal(service.state, with_model_id("")), 503u);
}

TEST(Admission, OneGenerationAtATimeAcrossBothKindsOfRoute) {
  test::load_runtime_backends();
  test::TinyService service;
  ASSERT_TRUE(service.load());
  // Keeps the worker from running the first request until the gate opens, so that the refusals
  // below meet a request that is certainly unfinished.
  test::WorkerGate gate(service.state);
  Result<Admitted, unsigned> first = submit_stream_job(service.state, with_model_id(""), "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "tiny-medgemma-test.gguf");
  service.state.generated_tokens.store(3);  // as if the first were generating
  EXPECT_EQ(refusal(service.state, with_model_id("medgemma")), 429u);
  EXPECT_EQ(service.state.generated_tokens.load(), 3u);
  EXPECT_FALSE(claim_busy(service.state));  // the one-shot route is refused too
  gate.open();
  EXPECT_EQ(test::drain(first->events), (std::vector<std::string>{"token 1  ok", "done"}));
  EXPECT_TRUE(claim_busy(service.state));
  release_busy(service.state);
}

}  // namespace
}  // namespace kivo::inference
