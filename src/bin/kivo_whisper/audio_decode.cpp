/*
 * Turns the bytes of a recording into mono samples at the model's rate. decode_audio opens the
 * container over an in-memory source, picks an audio stream and passes its packets to libopus or
 * to an FFmpeg decoder. Both paths mix each decoded piece down to mono and push it into one
 * SampleSink, which enforces the length limit and resamples. The owners in decode_audio are
 * declared in dependency order, so that the container closes before its I/O context, and that
 * before the bytes.
 */
#include "bin/kivo_whisper/audio_decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "bin/kivo_whisper/audio_samples.hpp"
#include "bin/kivo_whisper/whisper_lines.hpp"

namespace kivo::whisper {

namespace {

constexpr int kReadBufferBytes = 65'536;
constexpr std::uint32_t kOpusRate = 48'000;
// The longest Opus frame, 120 ms at 48 kHz, per channel.
constexpr int kOpusMaxFrame = 5'760;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative return means FFmpeg has no text for the code, so the number is shown instead.
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
  return text;
}

// The body as a seekable stream for the container reader.
struct MemorySource {
  std::string bytes;
  // Stays between 0 and bytes.size(): read advances by no more than what is left, and seek refuses
  // targets outside. The subtraction in read relies on this to not wrap around.
  std::size_t position = 0;

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<MemorySource*>(opaque);
    const std::size_t left = self->bytes.size() - self->position;
    // FFmpeg expects AVERROR_EOF at the end of the data, not a count of 0.
    if (left == 0) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, self->bytes.data() + self->position, n);
    self->position += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<std::int64_t>(self->bytes.size());
    std::int64_t target = 0;
    // AVSEEK_FORCE is a flag that may be combined with the mode, so it is masked out first.
    // AVSEEK_SIZE asks for the total length and must leave the position alone.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<std::int64_t>(self->position) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // A target equal to the size is valid: it is the end, where the next read reports end of file.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    self->position = static_cast<std::size_t>(target);
    return target;
  }
};

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    // avio_context_free does not release the buffer. It is taken from the context because FFmpeg
    // may have replaced the one first supplied.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  // Leaves the I/O context alone, since that was supplied by the caller; IoDeleter releases it.
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct OpusDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

// Mono samples at the source rate in, 16 kHz samples out, with the length limit on the way.
class SampleSink {
 public:
  // The limit is counted in source samples: at 48 kHz, 1800 s is 86,400,000. `expected` comes from
  // a duration the file declares, so the reservation is capped at 1800 s of output, 28,800,000
  // samples.
  SampleSink(std::uint32_t source_rate, std::size_t expected)
      : resample_(source_rate != kModelRate),
        resampler_(source_rate),
        limit_(static_cast<std::uint64_t>(kMaxAudioSeconds) * source_rate) {
    out_.reserve(std::min<std::size_t>(expected, static_cast<std::size_t>(kMaxAudioSeconds) * kModelRate));
  }

  Result<void, ListenFailure> take(std::span<const float> mono) {
    // Counted before anything is stored, so the piece that crosses the limit adds nothing to the
    // output. Exactly the limit is still accepted.
    taken_ += mono.size();
    if (taken_ > limit_) return abnormal(fmt::format("audio is longer than {} s", kMaxAudioSeconds));
    if (resample_) {
      resampler_.push(mono, out_);
    } else {
      out_.insert(out_.end(), mono.begin(), mono.end());
    }
    return {};
  }

  Result<std::vector<float>, ListenFailure> finish() {
    if (taken_ == 0) return rejected("No audio samples");
    if (resample_) resampler_.finish(out_);
    // Input can be too short to give one output sample: a single sample at 48 kHz is owed a third
    // of one, truncated to 0.
    if (out_.empty()) return rejected("No audio samples");
    // Moves the buffer out, so the sink is finished with after this call.
    return std::move(out_);
  }

 private:
  bool resample_;
  LinearResampler resampler_;
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  std::vector<float> out_;
};

// A decoded frame of any sample format as interleaved floats.
void interleave(const AVFrame& frame, std::vector<float>& out) {
  const int channels = frame.ch_layout.nb_channels;
  const int samples = frame.nb_samples;
  out.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(samples));
  if (channels <= 0 || samples <= 0) return;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // Planar audio has one array per channel, read with step 1; packed audio has a single array,
  // read from offset c in steps of `channels`. For packed stereo, sample 3 of channel 1 is read
  // from index 1 + 3 * 2 = 7 and written to index 7. extended_data is used because it covers all
  // planes, even when there are more than `data` can hold.
  auto convert = [&]<class T>(auto to_float) {
    for (int c = 0; c < channels; ++c) {
      const T* in = planar ? reinterpret_cast<const T*>(frame.extended_data[c])
                           : reinterpret_cast<const T*>(frame.extended_data[0]) + c;
      const int step = planar ? 1 : channels;
      float* dst = out.data() + c;
      for (int i = 0; i < samples; ++i) dst[static_cast<std::size_t>(i) * channels] = to_float(in[i * step]);
    }
  };
  // Mapping to the packed name lets one case serve both layouts; `planar` already tells convert
  // which one it has.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convert.operator()<std::uint8_t>(sample_from_u8);
      break;
    case AV_SAMPLE_FMT_S16:
      convert.operator()<std::int16_t>(sample_from_s16);
      break;
    case AV_SAMPLE_FMT_S32:
      convert.operator()<std::int32_t>(sample_from_s32);
      break;
    case AV_SAMPLE_FMT_S64:
      // The factor is 2^-63, applied in double before narrowing, in line with the scaling of the
      // smaller integer types.
      convert.operator()<std::int64_t>(
          [](std::int64_t v) { return static_cast<float>(static_cast<double>(v) * 1.0842021724855044e-19); });
      break;
    case AV_SAMPLE_FMT_FLT:
      if (!planar && channels > 0) {
        // Packed floats already have the wanted layout and type, so they are copied in one go.
        std::memcpy(out.data(), frame.extended_data[0], out.size() * sizeof(float));
      } else {
        convert.operator()<float>([](float v) { return v; });
      }
      break;
    case AV_SAMPLE_FMT_DBL:
      convert.operator()<double>(sample_from_f64);
      break;
    default:
      // A format without a case leaves no values, so the frame adds no samples and decoding goes
      // on.
      out.clear();
      break;
  }
}

Result<void, ListenFailure> decode_opus(AVFormatContext& format, int track, unsigned channels, SampleSink& sink,
                                        AVPacket& packet) {
  // libopus decoders are made for one or two channels only. Testing first makes this an abnormal
  // end with a message of its own.
  if (channels != 1 && channels != 2) {
    return abnormal(fmt::format("an Opus track of {} channels cannot be decoded (one or two are)", channels));
  }
  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, OpusDeleter> decoder(opus_decoder_create(kOpusRate, static_cast<int>(channels), &error));
  if (!decoder) return abnormal(fmt::format("the Opus decoder cannot be made: {}", opus_strerror(error)));
  // Room for the longest frame in every channel, since libopus refuses to decode into a buffer too
  // small for the packet.
  std::vector<float> pcm(static_cast<std::size_t>(kOpusMaxFrame) * channels);
  std::vector<float> mono;
  mono.reserve(kOpusMaxFrame);
  while (av_read_frame(&format, &packet) >= 0) {
    // Each successful read gives the packet new data to release. The guard does so on every way
    // out of the loop body, `continue` and `return` included, while the packet object itself stays
    // with the caller for reuse.
    std::unique_ptr<AVPacket, decltype(&av_packet_unref)> unref(&packet, &av_packet_unref);
    if (packet.stream_index != track) continue;
    const int n = opus_decode_float(decoder.get(), packet.data, packet.size, pcm.data(), kOpusMaxFrame, 0);
    // Unlike the FFmpeg path, one bad packet here ends the whole decoding.
    if (n < 0) return rejected(std::string("Opus packet decode failed: ") + opus_strerror(n));
    mono.clear();
    // libopus returns samples per channel, so the count of values is n times `channels`: 960
    // stereo samples are 1920 floats.
    mix_down(std::span<const float>(pcm.data(), static_cast<std::size_t>(n) * channels), channels, mono);
    if (auto took = sink.take(mono); !took) return took;
  }
  return {};
}

Result<void, ListenFailure> decode_other(AVFormatContext& format, int track, unsigned channels, SampleSink& sink,
                                         AVPacket& packet) {
  const AVCodecParameters* parameters = format.streams[track]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return rejected("Codec: " + av_error_text(AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
  if (!context) return rejected("Codec: " + av_error_text(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(context.get(), parameters); r < 0) return rejected("Codec: " + av_error_text(r));
  // Tells the decoder the unit of the packets' timestamps, which are in the stream's time base.
  context->pkt_timebase = format.streams[track]->time_base;
  // No gapless trimming: the encoder's delay and padding that a container declares are
  // decoded like the rest, as the Opus path does.
  context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (int r = avcodec_open2(context.get(), codec, nullptr); r < 0) return rejected("Codec: " + av_error_text(r));

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!frame) return rejected("Codec: " + av_error_text(AVERROR(ENOMEM)));
  std::vector<float> interleaved;
  std::vector<float> mono;
  auto skip = [](int code) { whisper_line("Skipping undecodable audio packet: " + av_error_text(code)); };
  // One packet may yield no frame, one or several, so frames are taken until the decoder wants
  // more input or has ended. A decoding error is logged and ends only this round, and the caller
  // goes on with the next packet. Only a refusal by the sink is passed up.
  auto drain = [&]() -> Result<void, ListenFailure> {
    for (;;) {
      const int r = avcodec_receive_frame(context.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) {
        skip(r);
        return {};
      }
      interleave(*frame, interleaved);
      av_frame_unref(frame.get());
      mono.clear();
      mix_down(interleaved, channels, mono);
      if (auto took = sink.take(mono); !took) return took;
    }
  };

  while (av_read_frame(&format, &packet) >= 0) {
    std::unique_ptr<AVPacket, decltype(&av_packet_unref)> unref(&packet, &av_packet_unref);
    if (packet.stream_index != track) continue;
    const int sent = avcodec_send_packet(context.get(), &packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      skip(sent);
      continue;
    }
    if (auto drained = drain(); !drained) return drained;
  }
  // Frames a decoder still holds at the end of the stream.
  if (avcodec_send_packet(context.get(), nullptr) >= 0) {
    // The null packet tells the decoder that no input follows, so this round ends on AVERROR_EOF
    // instead of a request for more.
    if (auto drained = drain(); !drained) return drained;
  }
  return {};
}

}  // namespace

Result<std::vector<float>, ListenFailure> decode_audio(std::string body) {
  // FFmpeg's log level is global to the process, so it is set once, however many threads decode.
  static std::once_flag quiet;
  // The kit's own messages would repeat ours, unprefixed, for every file it had doubts about.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  // FFmpeg keeps this object's address as the callbacks' opaque pointer, so it must stay in place
  // and outlive `io`.
  auto source = std::make_unique<MemorySource>();
  source->bytes = std::move(body);
  // Allocated with av_malloc because FFmpeg may free or replace the buffer itself.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (buffer == nullptr) return rejected("Probe: " + av_error_text(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, kReadBufferBytes, 0, source.get(), &MemorySource::read, nullptr, &MemorySource::seek));
  if (!io) {
    // No context has taken the buffer yet, and the empty `io` never runs its deleter, so it is
    // freed by hand.
    av_free(buffer);
    return rejected("Probe: " + av_error_text(AVERROR(ENOMEM)));
  }

  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) return rejected("Probe: " + av_error_text(AVERROR(ENOMEM)));
  // Must be set before opening, or FFmpeg would try to open a file by name.
  opened->pb = io.get();
  opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the reader frees the context itself.
  if (int r = avformat_open_input(&opened, nullptr, nullptr, nullptr); r < 0) return rejected("Probe: " + av_error_text(r));
  // Taken into ownership only after success, because a failed open has already freed the context.
  std::unique_ptr<AVFormatContext, FormatDeleter> format(opened);
  // Fills in what only the first packets tell (raw streams carry no header); a file it cannot
  // fully describe is still read.
  (void)avformat_find_stream_info(format.get(), nullptr);

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return rejected("No track");
  const AVCodecParameters* parameters = format->streams[track]->codecpar;
  const bool opus = parameters->codec_id == AV_CODEC_ID_OPUS;
  const std::uint32_t declared_rate = parameters->sample_rate > 0 ? static_cast<std::uint32_t>(parameters->sample_rate) : kModelRate;
  // libopus is asked for 48 kHz output, so the declared rate has no bearing on it. For other
  // codecs a missing rate is read as the model's own, and the samples then pass through without
  // resampling.
  const std::uint32_t rate = opus ? kOpusRate : declared_rate;
  // A header may declare any rate: at 1 Hz a few bytes of samples become hours of audio once
  // resampled to the model's rate, so only rates that recorders use are read.
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    return rejected(fmt::format("Codec: implausible sample rate of {} Hz", rate));
  }
  const unsigned channels = parameters->ch_layout.nb_channels > 0 ? static_cast<unsigned>(parameters->ch_layout.nb_channels) : 1;

  std::size_t expected = 0;
  if (format->duration > 0) {
    // FFmpeg's duration is in microseconds: 10 s gives 10,000,000 / 1,000,000 * 16,000 = 160,000,
    // plus one second to spare, 176,000. This only sizes the reservation; an unknown duration
    // leaves it at 0.
    expected = static_cast<std::size_t>(static_cast<double>(format->duration) / AV_TIME_BASE * kModelRate) + kModelRate;
  }
  SampleSink sink(rate, expected);
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet) return rejected("Codec: " + av_error_text(AVERROR(ENOMEM)));
  Result<void, ListenFailure> decoded = opus ? decode_opus(*format, track, channels, sink, *packet)
                                             : decode_other(*format, track, channels, sink, *packet);
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  return sink.finish();
}

}  // namespace kivo::whisper
