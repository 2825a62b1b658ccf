/*
 * Runs the speech model through the ONNX Runtime C API. open creates the environment, the options
 * and the session, then hands the environment and session to a KokoroSession, which keeps them
 * until it is destroyed. run wraps token ids, style and speed as tensors, runs the model under the
 * session's mutex and copies the samples out. A status returned by the API becomes an error text
 * that begins with the step that failed, and the temporary runtime objects are released on every
 * way out.
 */
#include "models/tts/kokoro_session.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace kivo::models::tts {
namespace {

// Owns one value of the runtime; released when it goes.
template <class T, void (*OrtApi::*Release)(T*)>
class Owned {
 public:
  // The API table is borrowed and must outlive this object, whose destructor calls through it.
  explicit Owned(const OrtApi* api) : api_(api) {}
  ~Owned() {
    // Release is a pointer to a member of OrtApi, so the function to call is read from the table
    // at this moment. A value that was never made, or was given away, is skipped.
    if (ptr_ != nullptr) (api_->*Release)(ptr_);
  }
  // Two owners of one pointer would release it twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // For a single fill by a create call: a second one would overwrite the first pointer without
  // releasing it.
  T** out() { return &ptr_; }
  T* get() const { return ptr_; }
  // Gives up ownership; the destructor then finds null and does nothing.
  T* release() { return std::exchange(ptr_, nullptr); }

 private:
  const OrtApi* api_;
  T* ptr_ = nullptr;
};

using OwnedEnv = Owned<OrtEnv, &OrtApi::ReleaseEnv>;
using OwnedOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OwnedSession = Owned<OrtSession, &OrtApi::ReleaseSession>;
using OwnedMemoryInfo = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OwnedValue = Owned<OrtValue, &OrtApi::ReleaseValue>;
using OwnedShapeInfo = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

}  // namespace

Result<std::shared_ptr<KokoroSession>> KokoroSession::open(const OnnxRuntime& runtime, const std::filesystem::path& model) {
  const OrtApi* api = runtime.api;
  OwnedEnv env(api);
  // The environment's result decides: a session made on a missing environment would fail
  // later with a less telling text, or not at all.
  if (OrtStatus* s = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kokoro", env.out())) {
    return fail("ORT builder error: " + ort_status_text(api, s));
  }
  if (env.get() == nullptr) return fail("ORT builder error: the runtime made no environment");
  // Needed only while the session is created, so the options are released when open returns.
  OwnedOptions options(api);
  if (OrtStatus* s = api->CreateSessionOptions(options.out())) return fail("ORT builder error: " + ort_status_text(api, s));
  OwnedSession session(api);
  if (OrtStatus* s = api->CreateSession(env.get(), model.c_str(), options.get(), session.out())) {
    return fail("ORT load error: " + ort_status_text(api, s));
  }
  // Allocated while the local owners still hold the handles: if this throws, they release them.
  // The handles move over only afterwards, in steps that cannot fail.
  std::shared_ptr<KokoroSession> opened(new KokoroSession());
  opened->api_ = api;
  opened->session_ = session.release();
  opened->env_ = env.release();
  return opened;
}

KokoroSession::~KokoroSession() {
  // The session goes first because it was made on the environment and must not outlive it.
  if (session_ != nullptr) api_->ReleaseSession(session_);
  if (env_ != nullptr) api_->ReleaseEnv(env_);
}

Result<std::vector<float>> KokoroSession::run(std::span<const std::int64_t> ids, std::span<const float> style, float speed) {
  const OrtApi* api = api_;
  // The tensors borrow these buffers, which the runtime may write to, so they are ours.
  std::vector<std::int64_t> tokens(ids.begin(), ids.end());
  std::array<float, 1> speed_value{speed};

  OwnedMemoryInfo cpu(api);
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, cpu.out())) {
    return fail("Tokens tensor err: " + ort_status_text(api, s));
  }
  // A batch of one: five ids give the shape [1, 5].
  const std::array<std::int64_t, 2> tokens_shape{1, static_cast<std::int64_t>(tokens.size())};
  OwnedValue tokens_tensor(api);
  // The length is in bytes while the shape counts elements: five ids are 40 bytes. The runtime
  // does not copy them, so the buffer has to live until the run is over.
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(cpu.get(), tokens.data(), tokens.size() * sizeof(std::int64_t),
                                                        tokens_shape.data(), tokens_shape.size(),
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, tokens_tensor.out())) {
    return fail("Tokens tensor err: " + ort_status_text(api, s));
  }

  // Must come before the memcpy below, which reads exactly kStyleWidth floats whatever the span
  // holds.
  if (style.size() != kStyleWidth) {
    return fail(fmt::format("Style shape err: a style vector of {} values cannot take the shape [1, {}]", style.size(),
                            kStyleWidth));
  }
  std::array<float, kStyleWidth> style_values;
  std::memcpy(style_values.data(), style.data(), kStyleWidth * sizeof(float));
  const std::array<std::int64_t, 2> style_shape{1, static_cast<std::int64_t>(kStyleWidth)};
  OwnedValue style_tensor(api);
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(cpu.get(), style_values.data(), sizeof(style_values),
                                                        style_shape.data(), style_shape.size(),
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, style_tensor.out())) {
    return fail("Style tensor err: " + ort_status_text(api, s));
  }

  // One dimension of length 1, not a scalar without dimensions.
  const std::array<std::int64_t, 1> speed_shape{1};
  OwnedValue speed_tensor(api);
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(cpu.get(), speed_value.data(), sizeof(speed_value),
                                                        speed_shape.data(), speed_shape.size(),
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, speed_tensor.out())) {
    return fail("Speed tensor err: " + ort_status_text(api, s));
  }

  // Names and tensors are matched by position, so this array and the next must keep the same
  // order.
  const std::array<const char*, 3> input_names{"tokens", "style", "speed"};
  const std::array<const OrtValue*, 3> inputs{tokens_tensor.get(), style_tensor.get(), speed_tensor.get()};
  const std::array<const char*, 1> output_names{"audio"};
  // A plain mutex: a run that fails or throws releases it with its guard, so nothing is ever
  // left holding the session.
  std::lock_guard lock(mutex_);
  // Declared after the guard and so destroyed before it: the output is read, copied and released
  // while the mutex is held. Building the input tensors above needs no lock.
  OwnedValue audio(api);
  try {
    // The output pointer is null going in, which tells the runtime to allocate the tensor itself,
    // as its length is not known beforehand. The null run options mean the defaults.
    if (OrtStatus* s = api->Run(session_, nullptr, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                                output_names.size(), audio.out())) {
      return fail("ORT Run error: " + ort_status_text(api, s));
    }
  } catch (const std::exception& e) {
    return fail(std::string("ORT Run error: ") + e.what());
  }
  if (audio.get() == nullptr) return fail("ORT Run error: the run gave no output");

  ONNXType type = ONNX_TYPE_UNKNOWN;
  if (OrtStatus* s = api->GetValueType(audio.get(), &type)) return fail("Tensor error: " + ort_status_text(api, s));
  // The kind of value and the element type are both checked before the data is cast to float,
  // since the cast itself would accept anything.
  if (type != ONNX_TYPE_TENSOR) return fail("Tensor error: the output \"audio\" is not a tensor");
  OwnedShapeInfo info(api);
  if (OrtStatus* s = api->GetTensorTypeAndShape(audio.get(), info.out())) return fail("Tensor error: " + ort_status_text(api, s));
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (OrtStatus* s = api->GetTensorElementType(info.get(), &element)) return fail("Tensor error: " + ort_status_text(api, s));
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail("Tensor error: the output \"audio\" does not hold 32-bit floats");
  }
  std::size_t count = 0;
  // The product of all dimensions, so [1, 24000] and [24000] both give 24000 samples.
  if (OrtStatus* s = api->GetTensorShapeElementCount(info.get(), &count)) {
    return fail("Tensor error: " + ort_status_text(api, s));
  }
  void* data = nullptr;
  // With no elements the pointer stays null, and the empty range below gives an empty vector,
  // which is a success and not an error.
  if (count > 0) {
    if (OrtStatus* s = api->GetTensorMutableData(audio.get(), &data)) return fail("Tensor error: " + ort_status_text(api, s));
  }
  const float* samples = static_cast<const float*>(data);
  // Copied because the tensor's memory is released together with `audio` on return.
  return std::vector<float>(samples, samples + count);
}

}  // namespace kivo::models::tts
