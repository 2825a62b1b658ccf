// The output channel of a live-translation session: many senders (the input sockets and
// their segment jobs), one receiver (the output socket). Posting never blocks and has no
// bound; a message posted after the receiver is gone is dropped and the post reports it;
// once every sender is gone the receiver sees the end, after the messages still queued.
//
// Messages travel by move. Senders are copied freely, from any thread; the receiver is
// used from one thread (or strand) at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/result.hpp"

namespace kivo::commands::live {

// One translated segment; also what the live-session store keeps per segment.
struct LiveSegmentResult {
  std::string transcript;
  std::string source_lang;
  std::string translation;
  std::string target_lang;
  std::string english;  // the heard text in English, from which the translation is made
  std::uint32_t segment_id = 0;
  float speed = 1.0f;
  friend bool operator==(const LiveSegmentResult&, const LiveSegmentResult&) = default;
};

struct LiveTranscript {
  std::string text;
  std::string source_lang;
  std::uint32_t segment_id = 0;
  friend bool operator==(const LiveTranscript&, const LiveTranscript&) = default;
};

struct LiveError {
  std::string message;
  std::uint32_t segment_id = 0;
  friend bool operator==(const LiveError&, const LiveError&) = default;
};

// The input side has finished.
struct LiveDone {
  friend bool operator==(const LiveDone&, const LiveDone&) = default;
};

using LiveOutputMessage = std::variant<LiveTranscript, LiveSegmentResult, LiveError, LiveDone>;

namespace detail {
struct ChannelState;
}

class LiveSender {
 public:
  LiveSender(const LiveSender& other);
  LiveSender& operator=(const LiveSender& other);
  LiveSender(LiveSender&& other) noexcept;
  LiveSender& operator=(LiveSender&& other) noexcept;
  ~LiveSender();

  // Queues the message; fails with "Live translation channel closed" once the receiver is gone
  // (the message is dropped). Any thread; never blocks beyond a short lock.
  Status send(LiveOutputMessage message) const;

  // Whether both send into the same channel.
  bool same_channel(const LiveSender& other) const { return state_ == other.state_; }
  // Whether this sends into the channel that `receiver` reads.
  bool feeds(const class LiveReceiver& receiver) const;

  // A copy that also raises `mark` whenever one of its sends (or those of its copies) fails.
  LiveSender marking_failures(std::shared_ptr<std::atomic<bool>> mark) const;

 private:
  friend std::pair<LiveSender, class LiveReceiver> live_channel();
  explicit LiveSender(std::shared_ptr<detail::ChannelState> state);
  void release();

  std::shared_ptr<detail::ChannelState> state_;
  std::shared_ptr<std::atomic<bool>> failure_mark_;
};

class LiveReceiver {
 public:
  LiveReceiver(LiveReceiver&& other) noexcept = default;
  LiveReceiver& operator=(LiveReceiver&& other) noexcept;
  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;
  ~LiveReceiver();

  struct Closed {};
  struct Empty {};
  using Poll = std::variant<LiveOutputMessage, Closed, Empty>;

  // The next message, the end (no sender left and nothing queued), or nothing yet. With
  // nothing yet, `wake` is kept and called once, from the thread of the next post or of the
  // last sender's release, outside the channel's lock; a later poll replaces it.
  Poll poll(std::function<void()> wake = {});

 private:
  friend std::pair<LiveSender, LiveReceiver> live_channel();
  explicit LiveReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  friend class LiveSender;
  std::shared_ptr<detail::ChannelState> state_;
};

inline bool LiveSender::feeds(const LiveReceiver& receiver) const { return state_ && state_ == receiver.state_; }

std::pair<LiveSender, LiveReceiver> live_channel();

}  // namespace kivo::commands::live
