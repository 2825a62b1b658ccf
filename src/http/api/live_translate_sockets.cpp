/*
 * Runs the two WebSocket ends of a live translation session, one taking audio in and one sending
 * results out. The output socket opens a channel and puts its sending end into a registry shared
 * by the process; the input socket finds it there by session id, so the output side must register
 * before the input side's tries run out. Binary frames gather in PendingAudio, go through
 * SegmentJobs to live_segment_worker on the model pool, and come back as channel events that the
 * output loop writes as frames. Other threads wake a waiting socket only through Alarm, and a
 * final LiveDone ends the output loop.
 */
#include "http/api/live_translate_sockets.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/live_translation/live_commands.hpp"
#include "commands/live_translation/stream_pipeline.hpp"
#include "http/api/blocking_work.hpp"
#include "http/websocket_first_message.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/exception_text.hpp"
#include "platform/log.hpp"

namespace kivo::http::api {
namespace {

namespace asio = boost::asio;
namespace live = commands::live;
using Control = WebSocket::Control;

constexpr std::string_view kLog = "app_lib::http::live_translation";

// Connections on different threads share this map, so each use holds the mutex. Lookups copy the
// sender out instead of keeping a reference, because an entry can be replaced or erased as soon as
// the lock is released.
struct SessionRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, live::LiveSender> senders;
};

// Never destroyed: a socket may still unregister while the process exits.
SessionRegistry& live_translation_sessions() {
  static auto* registry = new SessionRegistry();
  return *registry;
}

std::string frame_of(json::Object object) { return json::write_compact(json::Value(std::move(object))); }

// Members are set in alphabetical order, as in the other frames of these sockets.
std::string status_frame(std::string_view status) {
  json::Object frame;
  frame.set("status", json::Value(status));
  frame.set("type", json::Value("status"));
  return frame_of(std::move(frame));
}

// Without a segment id the member is left out, not written as null; the input socket uses this for
// errors that concern the whole connection.
std::string error_frame(std::string_view error, std::optional<std::uint32_t> segment_id) {
  json::Object frame;
  frame.set("error", json::Value(error));
  if (segment_id) frame.set("segment_id", json::Value(*segment_id));
  frame.set("type", json::Value("error"));
  return frame_of(std::move(frame));
}

// A member that is a string; none for one that is absent or of another type.
std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  // A value that is no object reads like one without the member, so a caller may pass whatever
  // JSON a text frame held.
  if (object == nullptr) return std::nullopt;
  const json::Value* member = object->find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

float speed_member(const json::Value& value) {
  const json::Object* object = value.as_object();
  const json::Value* member = object != nullptr ? object->find("speed") : nullptr;
  // An absent speed or one sent as the string "2" gives 1.0; a number is narrowed to float and
  // otherwise passed on as sent.
  if (member == nullptr || !member->is_number()) return 1.0f;
  return static_cast<float>(*member->as_f64());
}

// A timer that something on another thread can cut short: wake() posts the cancel to the
// connection's strand, where the wait runs.
struct Alarm {
  explicit Alarm(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;

  // The returned function holds the alarm weakly, so a waker left behind in a channel or job list
  // neither keeps the timer alive nor touches one that is gone. The executor is copied for the
  // same reason: posting must work without the alarm.
  static std::function<void()> waker(const std::shared_ptr<Alarm>& alarm) {
    return [weak = std::weak_ptr<Alarm>(alarm), executor = alarm->timer.get_executor()] {
      // Posting also keeps a wake from being lost. The waiting coroutine does not suspend between
      // handing out the waker and starting its wait, so a cancel posted in that gap runs on the
      // strand only once the wait is pending.
      asio::post(executor, [weak] {
        if (auto live = weak.lock()) live->timer.cancel();
      });
    };
  }
  // True when woken, false when the time ran out.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel that comes after the timer has expired finds nothing to abort, and the wait then
    // counts as timed out; next_event makes up for this by polling once more.
    co_return ec == asio::error::operation_aborted;
  }
};

// ---- output socket

enum class Wait { message, closed, timed_out };
using Waited = std::pair<Wait, std::optional<live::LiveOutputMessage>>;

// The next event of the channel within the limit.
asio::awaitable<Waited> next_event(live::LiveReceiver& receiver, std::shared_ptr<Alarm> alarm) {
  // The deadline is fixed before the loop, so a wake that brings no message does not start the
  // limit anew: after a wake at 50 s, the next wait lasts at most 70 s.
  const auto deadline = std::chrono::steady_clock::now() + kLiveOutputIdleLimit;
  for (;;) {
    // A wake only says that another look is worthwhile, so the loop polls again each time and
    // hands in a new waker.
    auto polled = receiver.poll(Alarm::waker(alarm));
    if (auto* message = std::get_if<live::LiveOutputMessage>(&polled)) co_return Waited{Wait::message, std::move(*message)};
    if (std::holds_alternative<live::LiveReceiver::Closed>(polled)) co_return Waited{Wait::closed, std::nullopt};
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !co_await alarm->wait(left)) {
      // One last look: an event that came with the limit is still taken.
      auto last = receiver.poll();
      if (auto* message = std::get_if<live::LiveOutputMessage>(&last)) co_return Waited{Wait::message, std::move(*message)};
      if (std::holds_alternative<live::LiveReceiver::Closed>(last)) co_return Waited{Wait::closed, std::nullopt};
      co_return Waited{Wait::timed_out, std::nullopt};
    }
  }
}

// Writes one event's frames; false when the session is to end.
asio::awaitable<bool> relay_event(WebSocket& device, live::LiveOutputMessage event) {
  if (auto* heard = std::get_if<live::LiveTranscript>(&event)) {
    json::Object frame;
    frame.set("segment_id", json::Value(heard->segment_id));
    frame.set("source_lang", json::Value(std::move(heard->source_lang)));
    frame.set("text", json::Value(std::move(heard->text)));
    frame.set("type", json::Value("transcript"));
    co_return (co_await device.write(frame_of(std::move(frame)), false)).has_value();
  }
  if (auto* failed = std::get_if<live::LiveError>(&event)) {
    // A failed segment does not end the session; only a failed write of this frame does.
    co_return (co_await device.write(error_frame(failed->message, failed->segment_id), false)).has_value();
  }
  if (std::holds_alternative<live::LiveDone>(event)) {
    json::Object frame;
    frame.set("type", json::Value("done"));
    auto written = co_await device.write(frame_of(std::move(frame)), false);
    (void)written;
    // False whether or not the frame went out, as nothing is relayed after Done.
    co_return false;
  }
  // Whatever reaches this point must be a segment result. With a further event type std::get would
  // throw, which ends the socket, so a new type needs its own branch above.
  auto& segment = std::get<live::LiveSegmentResult>(event);
  const std::uint32_t id = segment.segment_id;
  {
    json::Object frame;
    frame.set("english", json::Value(segment.english));
    frame.set("segment_id", json::Value(id));
    // Copied, not moved, like the translation below it, because the speech job still reads both.
    frame.set("target_lang", json::Value(segment.target_lang));
    frame.set("text", json::Value(segment.translation));
    frame.set("type", json::Value("translation"));
    if (!co_await device.write(frame_of(std::move(frame)), false)) co_return false;
  }
  {
    json::Object frame;
    frame.set("segment_id", json::Value(id));
    frame.set("status", json::Value("synthesizing"));
    frame.set("type", json::Value("status"));
    if (!co_await device.write(frame_of(std::move(frame)), false)) co_return false;
  }
  // The speech job on the model pool. A fault inside it is caught there. The job holds a
  // plain pointer into this frame, which outlives it: the compiler destroys a temporary of an
  // await's operands twice, so they must have nothing to destroy.
  const live::LiveSegmentResult* job = &segment;
  // Two layers tell two failures apart. An empty optional means the synthesis threw: that is
  // logged and the device gets no error frame. A Result holding an error is an ordinary failure,
  // whose text is sent to the device.
  auto work = [job]() -> std::optional<Result<std::string>> {
    try {
      return live::synthesize_stream_audio(job->translation, job->target_lang, job->speed);
    } catch (...) {
      log::error(kLog, "Live translation TTS task failed: {}", platform::exception_text(std::current_exception()));
      return std::nullopt;
    }
  };
  // The output loop stands still while the speech is made. Later events wait in the channel, so
  // their frames cannot fall between those of this segment.
  std::optional<Result<std::string>> spoken = co_await run_model_work(std::move(work));
  if (spoken && *spoken && !(*spoken)->empty()) {
    if (!co_await device.write(std::move(**spoken), true)) co_return false;
  } else if (spoken && !*spoken) {
    auto written = co_await device.write(error_frame(spoken->error(), id), false);
    (void)written;
  }
  // Sent after speech, empty speech and failed speech alike, so the device can close the segment
  // in each case; only a failed write above skips it.
  json::Object done;
  done.set("segment_id", json::Value(id));
  done.set("type", json::Value("segment_done"));
  co_return (co_await device.write(frame_of(std::move(done)), false)).has_value();
}

asio::awaitable<void> run_output(std::shared_ptr<WebSocket> device) {
  auto first = co_await first_message_within(device, kLiveConfigLimit);
  if (!first || first->binary) co_return;
  auto config = json::parse(first->data);
  if (!config || !config->is_object()) co_return;
  auto session_id = string_member(*config, "session_id");
  if (!session_id || session_id->empty()) co_return;
  // Nothing more is read, and the layer's idle limit counts from the last read.
  device->set_idle_limit(std::nullopt);

  auto [sender, receiver] = live::live_channel();
  {
    SessionRegistry& registry = live_translation_sessions();
    std::lock_guard lock(registry.mutex);
    // The sender is moved into the registry, so this coroutine keeps just the receiving end.
    registry.senders.insert_or_assign(*session_id, std::move(sender));
  }
  // Written after the registration, so a device that opens its input socket on seeing this frame
  // finds the session. A failed write is not acted on here; the next event's write shows it.
  auto connected = co_await device->write(status_frame("connected"), false);
  (void)connected;

  auto alarm = std::make_shared<Alarm>(device->executor());
  // A wait cut short as the runtime stops ends the task from here; the registry entry then
  // stays until a newer output socket for the id replaces it.
  for (;;) {
    auto [outcome, event] = co_await next_event(receiver, alarm);
    // A closed channel and a passed idle limit both end the loop without a done frame.
    if (outcome != Wait::message) break;
    if (!co_await relay_event(*device, std::move(*event))) break;
  }
  {
    SessionRegistry& registry = live_translation_sessions();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.senders.find(*session_id);
    if (it != registry.senders.end() && it->second.feeds(receiver)) registry.senders.erase(it);
  }
}

// ---- input socket

// The segment jobs of one input socket: at most kLiveSegmentJobsRunning on the model pool
// at once, the rest waiting in order; waited for all together on the socket's strand.
class SegmentJobs : public std::enable_shared_from_this<SegmentJobs> {
 public:
  // A job counts as outstanding before it is queued or posted, so a later wait_all cannot miss it.
  // With four running, a fifth is only queued; running_ stays at 4, because the thread that
  // finishes a job takes the next one itself.
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
      if (running_ >= kLiveSegmentJobsRunning) {
        queued_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    // The shared pointer keeps this object alive until the pool thread is done, even when the
    // socket's coroutine has already ended. It requires that the object is owned by a shared_ptr,
    // as in run_input.
    asio::post(model_pool(), [self = shared_from_this(), job = std::move(job)]() mutable { self->run(std::move(job)); });
  }

  // Until every job started so far has ended.
  asio::awaitable<void> wait_all(std::shared_ptr<Alarm> alarm) {
    // The year-long limit below stands for no limit; after each wake the count is checked again.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (outstanding_ == 0) co_return;
        // Stored under the same lock as the check of the count. The last job therefore either was
        // seen as ended above or finds this waker; set outside the lock, it could be missed and
        // the wait would hang.
        idle_ = Alarm::waker(alarm);
      }
      (void)co_await alarm->wait(std::chrono::hours(24 * 365));
    }
  }

  // Jobs not yet started are dropped (they never post anything).
  void drop_queued() {
    std::deque<std::function<void()>> dropped;
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      // Running jobs stay counted: with 4 running and 3 queued, outstanding_ goes from 7 to 4.
      outstanding_ -= queued_.size();
      // Swapped out so that the jobs, with the audio and senders they hold, are destroyed after
      // the lock is released.
      dropped.swap(queued_);
      if (outstanding_ == 0) wake = std::exchange(idle_, {});
    }
    if (wake) wake();
  }

 private:
  void run(std::function<void()> job) {
    for (;;) {
      try {
        job();
      } catch (...) {
        // A job that ends without a result is only waited for.
      }
      // Frees what the job captured before it is counted as ended, so a woken wait_all does not go
      // on while its audio or sender is still held here.
      job = {};
      std::function<void()> wake;
      {
        std::lock_guard lock(mutex_);
        --outstanding_;
        if (!queued_.empty()) {
          // The thread keeps its place for the next job, so running_ is unchanged. Of five jobs,
          // the first to end takes outstanding_ from 5 to 4 and its thread goes on with the fifth.
          job = std::move(queued_.front());
          queued_.pop_front();
        } else {
          --running_;
          if (outstanding_ == 0) wake = std::exchange(idle_, {});
        }
      }
      if (wake) wake();
      // The job was cleared above, so it is set here only if the queue supplied another.
      if (!job) return;
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  std::size_t running_ = 0;
  // Running and queued jobs together; wait_all returns when this is 0.
  std::size_t outstanding_ = 0;
  // Room for one waker, so one wait_all at a time. Whoever brings outstanding_ to 0 takes it out,
  // so it is called at most once.
  std::function<void()> idle_;
};

struct InputConfig {
  std::string session_id;
  std::string source_lang = "auto";
  std::string target_lang = "en";
  float speed = 1.0f;
};

// The pending audio of the current segment, joined once when the segment closes.
struct PendingAudio {
  std::vector<std::string> blocks;
  // Must equal the summed size of the blocks: the 64 MiB check and the reserve in take() rely on
  // it.
  std::size_t bytes = 0;

  std::string take() {
    std::string joined;
    joined.reserve(bytes);
    for (std::string& block : blocks) joined += block;
    blocks.clear();
    bytes = 0;
    return joined;
  }
};

asio::awaitable<std::optional<live::LiveSender>> join_session(const std::string& session_id,
                                                              const asio::any_io_executor& executor) {
  asio::steady_timer pause(executor);
  // The device may open both sockets at nearly the same time, so the output side gets a moment to
  // register: 20 tries with 25 ms after each failed one, about half a second in all.
  for (std::size_t attempt = 0; attempt < kLiveJoinAttempts; ++attempt) {
    if (auto sender = find_live_translation_session(session_id)) co_return sender;
    pause.expires_after(kLiveJoinPause);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return std::nullopt;
}

asio::awaitable<void> run_input(std::shared_ptr<WebSocket> device) {
  auto first = co_await first_message_within(device, kLiveConfigLimit);
  std::optional<json::Value> config;
  if (first && !first->binary) {
    if (auto parsed = json::parse(first->data)) config = std::move(*parsed);
  }
  // Only a missing, binary or unparsable first frame gets this error. Valid JSON that is no
  // object, such as [], passes here and ends at the session id check without a frame.
  if (!config) {
    auto written = co_await device->write(error_frame("Live translation config required", std::nullopt), false);
    (void)written;
    co_return;
  }
  InputConfig settings;
  auto session_id = string_member(*config, "session_id");
  if (!session_id || session_id->empty()) co_return;
  settings.session_id = std::move(*session_id);
  // An absent member or one of another type keeps the default; a string, even an empty one,
  // replaces it.
  if (auto value = string_member(*config, "source_lang")) settings.source_lang = std::move(*value);
  if (auto value = string_member(*config, "target_lang")) settings.target_lang = std::move(*value);
  settings.speed = speed_member(*config);

  auto joined = co_await join_session(settings.session_id, device->executor());
  if (!joined) co_return;
  auto send_failed = std::make_shared<std::atomic<bool>>(false);
  const live::LiveSender sender = joined->marking_failures(send_failed);
  // Drops the unmarked copy, so that this socket's posts all go through the sender that sets
  // send_failed.
  joined.reset();
  auto ready = co_await device->write(status_frame("ready"), false);
  (void)ready;

  auto jobs = std::make_shared<SegmentJobs>();
  auto alarm = std::make_shared<Alarm>(device->executor());
  std::uint32_t counter = 0;
  PendingAudio pending;
  // A job owns all its input, since it runs on a pool thread while the socket goes on filling the
  // next segment.
  struct SegmentJob {
    std::string audio;
    InputConfig settings;
    std::uint32_t id = 0;
    std::optional<live::LiveSender> sender;
  };
  auto start_segment = [&] {
    // The first segment gets number 1. Callers check for audio beforehand, so an empty segment
    // uses up no number.
    ++counter;
    // Its output socket is gone: nothing a job would post could be shown anywhere.
    if (send_failed->load()) {
      pending = PendingAudio();
      return;
    }
    // Held by a pointer: the compiler mishandles strings captured by value inside a coroutine.
    auto job = std::make_shared<SegmentJob>(SegmentJob{pending.take(), settings, counter, sender});
    jobs->start([job, send_failed] {
      // Checked again when the job's turn comes, because the output socket may have gone while it
      // was queued.
      if (send_failed->load()) return;
      live::live_segment_worker(std::move(job->audio), job->settings.source_lang, job->settings.target_lang,
                                job->settings.speed, job->id, std::move(*job->sender));
      job->sender.reset();
    });
  };

  bool ended_by_device = false;  // "end": the pending audio becomes the last segment
  for (;;) {
    auto message = co_await device->read();
    // A lost connection leaves ended_by_device false, so the pending audio is not made into a
    // segment.
    if (!message) break;
    if (message->binary) {
      if (message->data.empty()) continue;
      pending.bytes += message->data.size();
      pending.blocks.push_back(std::move(message->data));
      // The block is counted before the check: exactly 67,108,864 pending bytes pass, one more
      // ends the reading. Segments already started still finish below.
      if (pending.bytes > kLiveAudioLimit) {
        pending = PendingAudio();
        auto written = co_await device->write(error_frame("Live translation segment over 64 MiB", std::nullopt), false);
        (void)written;
        break;
      }
      continue;
    }
    auto parsed = json::parse(message->data);
    // Text that is no JSON, or has no known type, is ignored and the loop reads on.
    const auto type = parsed ? string_member(*parsed, "type") : std::nullopt;
    if (type == "segment") {
      if (!pending.blocks.empty()) start_segment();
    } else if (type == "end") {
      ended_by_device = true;
      break;
    }
  }
  if (send_failed->load()) jobs->drop_queued();
  // Also done after a disconnection, since Done has to follow the posts of every started job.
  co_await jobs->wait_all(alarm);
  if (ended_by_device && !pending.blocks.empty()) {
    // Starts after all earlier jobs have returned. If the output socket is gone, the audio is
    // dropped instead and the wait below returns at once.
    start_segment();
    co_await jobs->wait_all(alarm);
  }
  (void)sender.send(live::LiveDone{});
}

}  // namespace

std::optional<live::LiveSender> find_live_translation_session(const std::string& session_id) {
  SessionRegistry& registry = live_translation_sessions();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.senders.find(session_id);
  if (it == registry.senders.end()) return std::nullopt;
  // Returns a copy made under the lock, which stays usable when the entry is replaced or erased.
  return it->second;
}

bool live_translation_session_registered(const std::string& session_id) {
  return find_live_translation_session(session_id).has_value();
}

asio::awaitable<void> live_translation_output_socket(std::shared_ptr<WebSocket> device) {
  try {
    co_await run_output(device);
  } catch (const std::exception&) {
  }
  // Reached after a normal end and after a standard exception alike, so a fault ends only this
  // connection.
  device->drop();
}

asio::awaitable<void> live_translation_input_socket(std::shared_ptr<WebSocket> device) {
  try {
    co_await run_input(device);
  } catch (const std::exception&) {
  }
  // After an exception run_input has not sent its LiveDone, so the output socket has to end
  // another way, such as by its idle limit.
  device->drop();
}

}  // namespace kivo::http::api
