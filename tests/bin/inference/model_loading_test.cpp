/*
 * Loads a model from a temporary folder through load_inference_model and compares the returned
 * Status, the captured log lines and the flags in InferenceServiceState with exact expectations. A
 * load finds a file by name, loads it, tries an optional projector and warms up, and its jobs then
 * run on a worker thread that holds the llama context. Tests about that worker send it a job with
 * send_job and read the answer through a future or an event channel. Loading tests call
 * load_runtime_backends before they touch a service, and TinyService keeps the folder, the state
 * and the captured lines together.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <future>

#include "bin/inference/model_loading.hpp"
#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/worker.hpp"
#include "platform/fault.hpp"
#include "platform/threads.hpp"
#include "tiny_service.hpp"

namespace kivo::inference {
namespace {

using test::TinyService;

// The extension must be lower-case .gguf at the very end, while "medgemma", "mmproj" and "clip"
// match anywhere in the name in either case. A projector word outranks "medgemma":
// mmproj-medgemma-f16.gguf is a projector and not a model, so one file is not picked for both
// roles.
TEST(ModelDiscovery, FileNameRules) {
  struct Case {
    std::string name;
    bool model;
    bool projector;
  };
  const Case cases[] = {
      {"medgemma-4b-it-Q4_K_M.gguf", true, false},
      {"MedGemma-4B.gguf", true, false},
      {"tiny-MEDGEMMA.gguf", true, false},
      {"medgemma.GGUF", false, false},
      {"medgemma.gguf.part", false, false},
      {"medgemma", false, false},
      {"mmproj-medgemma-f16.gguf", false, true},
      {"medgemma-CLIP.gguf", false, true},
      {"clip.gguf", false, true},
      {"mmproj.GGUF", false, false},
      {"llama-3.gguf", false, false},
      {".gguf", false, false},
      {"medgemma..gguf", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_model_file_name(c.name), c.model) << c.name;
    EXPECT_EQ(is_projector_file_name(c.name), c.projector) << c.name;
  }
}

// This check is looser than the loader's choice: it looks at the extension alone, so true does not
// promise that a load will find a model. A missing folder gives false instead of an error.
TEST(ModelDiscovery, PreCheckWantsAnyGgufEntry) {
  testing::TempFolder folder;
  EXPECT_FALSE(models_dir_has_gguf(folder.path()));
  EXPECT_FALSE(models_dir_has_gguf(folder / "missing"));
  testing::put(folder / "model.GGUF", "x");
  testing::put(folder / "notes.txt", "x");
  EXPECT_FALSE(models_dir_has_gguf(folder.path()));
  // A directory is enough, because the type of the entry is not examined.
  std::filesystem::create_directories(folder / "a-folder.gguf");
  EXPECT_TRUE(models_dir_has_gguf(folder.path()));

  testing::TempFolder projector_only;
  testing::put(projector_only / "x-mmproj.gguf", "x");
  EXPECT_TRUE(models_dir_has_gguf(projector_only.path()));
}

// The three failures share one state on purpose: a load that fails before the model is in place
// does not use the state up, otherwise the later calls would report a second initialization.
TEST(ModelLoading, FailuresBeforeTheModelLoads) {
  test::load_runtime_backends();
  ScopedLineCapture lines;
  testing::TempFolder folder;
  InferenceServiceState state;

  Status missing = load_inference_model(state, folder / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read models dir: No such file or directory (os error 2)");

  // Each of these misses the model rule in one way: the first two carry a projector word, the
  // third has an upper-case extension. The folder is readable and not empty, yet nothing
  // qualifies.
  testing::put(folder / "x-mmproj.gguf", "x");
  testing::put(folder / "medgemma-clip.gguf", "x");
  testing::put(folder / "medgemma.GGUF", "x");
  Status none = load_inference_model(state, folder.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No medgemma GGUF found in KIVO_MODELS_DIR");

  // The name qualifies, so the path is logged and the runtime gets to reject the content.
  testing::put(folder / "medgemma-broken.gguf", "not a model");
  Status broken = load_inference_model(state, folder.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Llama load error: ")) << broken.error();
  EXPECT_FALSE(state.model_loaded());
  // The capture spans all three calls, so this also shows that the two earlier failures logged
  // nothing.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[kivo-inference] Loading model: " +
                                                     (folder / "medgemma-broken.gguf").string()}));
}

TEST(ModelLoading, ListingFailureIsReportedWithTheSystemText) {
  test::load_runtime_backends();
  ScopedLineCapture lines;
  testing::TempFolder folder;
  InferenceServiceState state;
  // The first directory listing fails with EACCES for as long as the fault is in scope. Folder
  // permissions would not give this error to a process running as root.
  platform::ScopedFault fault(platform::fail_nth(platform::Op::list_dir, 1, EACCES));
  Status result = load_inference_model(state, folder.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "read models dir: Permission denied (os error 13)");
}

TEST(ModelLoading, LoadsWarmsUpAndReportsEachStepInOrder) {
  test::load_runtime_backends();
  TinyService service;
  Status loaded = service.load();
  ASSERT_TRUE(loaded) << loaded.error();
  // The whole list is compared, so a step that moves, disappears or logs an extra line fails here.
  // The 383 warmup tokens fit into one physical batch of 512.
  EXPECT_EQ(service.lines.lines(),
            (std::vector<std::string>{
                "[kivo-inference] Loading model: " + (service.folder / test::kTinyModelName).string(),
                "[kivo-inference] Model loaded OK",
                "[kivo-inference] No mmproj found \u2014 vision disabled (text-only mode)",
                "[kivo-inference] Warming up model...",
                "[kivo-inference] Warmup: prompt_tokens=383, physical_batch=512, context=4096",
                "[kivo-inference] Warmup complete: production context, prefill, generation.",
            }));
  EXPECT_TRUE(service.state.model_loaded());
  EXPECT_EQ(service.state.active_model_name(), "tiny-medgemma-test.gguf");
  EXPECT_TRUE(service.state.worker_ready.load());
  // Vision stays off without a projector, and the service still counts as ready.
  EXPECT_FALSE(service.state.vision_ready.load());
  EXPECT_FALSE(service.state.busy.load());
  EXPECT_TRUE(service.state.job_sender().has_value());
  EXPECT_TRUE(service.state.backend_ready());
}

// A projector that cannot be loaded costs only vision: load still returns success and the reason
// appears in the log alone.
TEST(ModelLoading, AProjectorThatFailsToLoadLeavesTheServiceTextOnly) {
  test::load_runtime_backends();
  TinyService service;
  Status loaded = service.load({}, {"mmproj-tiny.gguf"});
  ASSERT_TRUE(loaded) << loaded.error();
  const std::vector<std::string> lines = service.lines.lines();
  // The text-only load logs six lines. Here the single "No mmproj found" line gives way to two,
  // the attempt and its failure, which makes seven. The assertion also protects the indexing
  // below.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "[kivo-inference] Loading vision mmproj: " + (service.folder / "mmproj-tiny.gguf").string());
  EXPECT_EQ(lines[3], "[kivo-inference] Vision mmproj failed (text-only mode): mtmd_init_from_file: error: Failed to load "
                      "CLIP model from " +
                          (service.folder / "mmproj-tiny.gguf").string());
  EXPECT_EQ(lines[4], "[kivo-inference] Warming up model...");
  EXPECT_FALSE(service.state.vision_ready.load());
  EXPECT_FALSE(service.state.vision_context_loaded());
  EXPECT_TRUE(service.state.worker_ready.load());
}

// Matching ignores case, but the reported name must be the file name as it stands on disk.
TEST(ModelLoading, ModelNameKeepsItsCapitals) {
  test::load_runtime_backends();
  // TinyService is not used here, so the test sets the CPU count itself and the load does not
  // depend on the machine.
  ScopedCpuCount cpus(1);
  ScopedLineCapture lines;
  testing::TempFolder folder;
  ASSERT_TRUE(testing::write_tiny_model(folder / "Tiny-MedGemma-Q8.gguf"));
  InferenceServiceState state;
  Status loaded = load_inference_model(state, folder.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(state.active_model_name(), "Tiny-MedGemma-Q8.gguf");
}

// A state takes one model in its life. The second call returns an error and leaves the first model
// active.
TEST(ModelLoading, ASecondLoadIntoTheSameStateIsRefused) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  Status again = load_inference_model(service.state, service.folder.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Model state was initialized twice");
  EXPECT_EQ(service.state.active_model_name(), "tiny-medgemma-test.gguf");
}

TEST(ModelLoading, WarmupThatDrawsEndOfSequenceFailsTheStart) {
  test::load_runtime_backends();
  TinyService service;
  // The script makes "<eos>" follow a newline. The warmup prompt ends in "<start_of_turn>model\n",
  // so the first token drawn is the end of sequence and there is no output to accept.
  Status loaded = service.load(testing::TinyModelScript{{{"\n", "<eos>"}}});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Warmup generation returned EOS before producing output");
  EXPECT_FALSE(service.state.worker_ready.load());
  EXPECT_FALSE(service.state.job_sender().has_value());
  // The model stays in the state after a failed start, so model_loaded() alone does not mean that
  // requests can be served; worker_ready does.
  EXPECT_TRUE(service.state.model_loaded());
}

TEST(ModelLoading, TheWorkerThreadCannotStart) {
  test::load_runtime_backends();
  TinyService service;
  // The fault picks its thread by the full name, and any other thread still starts, so the error
  // can only come from the worker.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-inference-worker" ? EAGAIN : 0; });
  Status loaded = service.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Could not start inference worker: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(format_worker_start_error(platform::OsError{EPERM}),
            "Could not start inference worker: Operation not permitted (os error 1)");
}

TEST(ModelLoading, TheWorkerIsNamedAndOwnsTheContext) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  std::promise<std::pair<std::string, bool>> seen;
  std::future<std::pair<std::string, bool>> answer = seen.get_future();
  // The lambda runs on the worker thread, which is why it can read that thread's name; the promise
  // carries the result back.
  ASSERT_EQ(send_job(service.state, make_job([&seen](llama_context* context) {
              seen.set_value({testing::current_thread_name(), context != nullptr});
            })),
            JobSend::sent);
  // The wait is bounded, so a job that is not run fails the test instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The system keeps 15 bytes of "kivo-inference-worker".
  EXPECT_EQ(answer.get(), (std::pair<std::string, bool>{"kivo-inference-", true}));
}

TEST(ModelLoading, TheContextRunsOnThePlansThreads) {
  test::load_runtime_backends();
  TinyService service(7);
  ASSERT_TRUE(service.load());
  std::promise<std::array<std::int64_t, 3>> seen;
  std::future<std::array<std::int64_t, 3>> answer = seen.get_future();
  ASSERT_EQ(send_job(service.state, make_job([&seen](llama_context* context) {
              // The values are read inside a job because the context belongs to the worker thread.
              // They are widened to 64 bits so that signed thread counts and the unsigned context
              // size fit one array.
              seen.set_value({llama_n_threads(context), llama_n_threads_batch(context), llama_n_ctx(context)});
            })),
            JobSend::sent);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // From 7, the plan gives 5 threads to single-token generation and 7 to batches.
  EXPECT_EQ(answer.get(), (std::array<std::int64_t, 3>{5, 7, 4096}));
}

TEST(WorkerGuard, AJobThatThrowsRevokesReadinessButTheProcessGoesOn) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  // send_job does not need this claim, as the tests above show. It is made by hand so that its
  // release after the exception can be seen.
  ASSERT_TRUE(service.state.claim_busy());
  EventChannelPair channel = make_event_channel();
  ASSERT_EQ(send_job(service.state, make_job([events = channel.sender](llama_context*) {
              (void)events.send(StreamToken{"partial", 1});
              // The throw comes after one token was sent, so the output before the failure must
              // still reach the reader.
              throw std::runtime_error("the job failed");
            })),
            JobSend::sent);
  // The job holds its own copy of the sender. This one has to go too, or the channel would stay
  // open and the drain would not see an end.
  channel.sender = EventSender();
  // The stream ends without a final event.
  EXPECT_EQ(test::drain(channel.receiver), (std::vector<std::string>{"token 1 partial"}));
  ASSERT_TRUE(testing::wait_until([&] { return !service.state.worker_ready.load(); }, std::chrono::seconds(20)));
  // This is read once, without waiting, so the worker has to release busy no later than it revokes
  // readiness. The log line below may come later and is polled.
  EXPECT_FALSE(service.state.busy.load());
  ASSERT_TRUE(testing::wait_until(
      [&] { return !service.lines.lines_starting("[kivo-inference] Inference worker panicked").empty(); },
      std::chrono::seconds(20)));
  EXPECT_EQ(service.lines.lines_starting("[kivo-inference] Inference worker panicked"),
            (std::vector<std::string>{"[kivo-inference] Inference worker panicked; readiness revoked"}));
  // Nothing restarts the worker: once it has ended, jobs are refused.
  EXPECT_TRUE(testing::wait_until(
      [&] { return send_job(service.state, make_job([](llama_context*) {})) == JobSend::worker_gone; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(service.state.model_loaded());
}

}  // namespace
}  // namespace kivo::inference
