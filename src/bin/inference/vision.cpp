/*
 * Answers one image request: decodes the base64 picture, turns it and the prompt into chunks,
 * evaluates them in the llama context, then samples tokens and sends each piece as it comes.
 * VisionRun::run() decodes the base64 first, then takes the vision lock and holds it through the
 * whole token loop. Failures return as a Status text and no final event is sent here; that is left
 * to the caller. Pieces sent before a failure stay sent.
 */
#include "bin/inference/vision.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include "bin/inference/audit.hpp"
#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prompt_format.hpp"
#include "bin/inference/sampler.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/stop_rules.hpp"
#include "bin/inference/tier.hpp"
#include "bin/inference/utf8_stream.hpp"
#include "text/unicode_text.hpp"

// The image reader that the projector library decodes with; it reads the size from the
// file's header without decoding the pixels.
extern "C" int stbi_info_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* comp);

namespace kivo::inference {
namespace {

using Clock = std::chrono::steady_clock;

// Cannot be mistaken for a symbol, whose values run from 0 to 63.
constexpr unsigned char kInvalid = 0xFF;
constexpr char kPad = '=';

// Has an entry for every byte value, so a lookup needs no range check; 'A' gives 0 and '/' gives
// 63. The padding sign is not in the alphabet and counts as invalid.
constexpr std::array<unsigned char, 256> kSymbolValues = [] {
  std::array<unsigned char, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return table;
}();

// Where char is signed, a byte above 127 would be a negative index without this cast.
unsigned char symbol_value(char c) { return kSymbolValues[static_cast<unsigned char>(c)]; }
// Makes error texts show the number instead of the character: a line feed appears as 10.
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::string invalid_symbol(std::size_t offset, char c) {
  return fmt::format("Invalid symbol {}, offset {}.", byte_of(c), offset);
}

// The decoder proper; errors without the "Base64 decode error: " lead.
Result<std::string> decode_base64(std::string_view in) {
  const std::size_t remainder = in.size() % 4;
  // A lone symbol after the last whole quad that is no symbol at all (a stray line break, say)
  // is named before anything else.
  if (remainder == 1 && in.back() != kPad && symbol_value(in.back()) == kInvalid) {
    return fail(invalid_symbol(in.size() - 1, in.back()));
  }
  // Every quad but the last one (which may carry padding) must be four symbols.
  std::size_t body = in.size() - remainder;
  // With 8 characters the body is 4 and the last quad is checked apart; with 10 it is 8 and two
  // characters are left over.
  if (remainder == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t at = 0; at < body; at += 4) {
    std::uint32_t quad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char value = symbol_value(in[at + k]);
      if (value == kInvalid) return fail(invalid_symbol(at + k, in[at + k]));
      // Six bits per symbol, first symbol highest: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E,
      // the bytes of "Man".
      quad = quad << 6 | value;
    }
    out.push_back(static_cast<char>(quad >> 16));
    out.push_back(static_cast<char>(quad >> 8 & 0xFF));
    out.push_back(static_cast<char>(quad & 0xFF));
  }

  // The last quad: symbols, then only padding.
  std::array<unsigned char, 4> values{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const char c = in[body + k];
    if (c == kPad) {
      // One symbol carries 6 bits, less than a byte, so padding cannot start before the third
      // place.
      if (k < 2) return fail(invalid_symbol(body + k, c));
      if (padding == 0) first_pad = body + k;
      ++padding;
      continue;
    }
    // A symbol after padding is reported as an error of the first padding sign, not of the symbol
    // itself.
    if (padding > 0) return fail(invalid_symbol(first_pad, kPad));
    const unsigned char value = symbol_value(c);
    if (value == kInvalid) return fail(invalid_symbol(body + k, c));
    values[symbols++] = value;
    last_symbol = c;
  }
  // Reached with a single leftover symbol: "TWFuT" gives length 5. Empty input is let through and
  // decodes to an empty string.
  if (!in.empty() && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
  // Padding is required: "TWE" is refused, "TWE=" is accepted.
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");
  // Aligned to the top of the word, so the up to three bytes are read from bit 31 downwards.
  // Missing symbols count as zero.
  const std::uint32_t bits = std::uint32_t{values[0]} << 26 | std::uint32_t{values[1]} << 20 |
                             std::uint32_t{values[2]} << 14 | std::uint32_t{values[3]} << 8;
  // Two symbols give 1 byte, three give 2, four give 3.
  const std::size_t bytes = symbols * 6 / 8;
  // Bits the last symbol carries beyond the bytes it completes must be zero, so that every
  // byte string has one encoding.
  if (bytes < 4 && (bits & (0xFFFFFFFFu >> (bytes * 8))) != 0) {
    // "TQ==" passes, but "TR==" leaves the bits 0001 after its one byte and fails with symbol 82,
    // offset 1.
    return fail(fmt::format("Invalid last symbol {}, offset {}.", byte_of(last_symbol), body + symbols - 1));
  }
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(bits >> (24 - 8 * k) & 0xFF));
  return out;
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct BitmapFree {
  void operator()(mtmd_bitmap* bitmap) const { mtmd_bitmap_free(bitmap); }
};
struct ChunksFree {
  void operator()(mtmd_input_chunks* chunks) const { mtmd_input_chunks_free(chunks); }
};

std::string tokenize_failure(std::int32_t code) {
  if (code == 1) return "BitmapCountMismatch";
  if (code == 2) return "ImagePreprocessingError";
  return fmt::format("UnknownError({})", code);
}

// The runtime takes the prompt as a zero-terminated text: one with a NUL inside cannot pass.
std::string nul_failure(std::string_view prompt, std::size_t at) {
  std::string bytes;
  for (const char c : prompt) {
    if (!bytes.empty()) bytes += ", ";
    bytes += std::to_string(byte_of(c));
  }
  return fmt::format("CStringError(NulError({}, [{}]))", at, bytes);
}

// A small compressed file can declare any size, and the decoder allocates the whole bitmap
// before it reads a pixel (a 400 KB PNG of 20000 x 20000 takes gigabytes). Files whose size the
// reader cannot tell are left to the library, which answers them as before.
Status check_image_size(std::string_view image) {
  // The reader takes the length as an int, so a longer buffer cannot be measured here and goes on
  // to the library.
  if (image.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()),
                            &width, &height, &channels) == 0) {
    return {};
  }
  // Widened before multiplying: 70000 x 70000 is 4.9 billion, more than a 32-bit int holds. A
  // picture of exactly the limit is accepted.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels) {
    return fail(fmt::format("Image decode failed: ImageTooLarge({}x{})", width, height));
  }
  return {};
}

// Keeps references to the state, the request and the sender, so it must not outlive the call that
// made it.
class VisionRun {
 public:
  VisionRun(InferenceServiceState& state, const VisionRequest& request, llama_model* model, llama_context* context,
            const EventSender& events)
      : state_(state),
        request_(request),
        model_(model),
        context_(context),
        events_(events),
        req_("[inference] REQ " + std::string(request.request_id)) {}

  Status run() {
    const Clock::time_point start = Clock::now();
    // Done before the lock is requested, so malformed base64 never occupies the vision context.
    auto image = decode_image_base64(image_base64_text(request_.image_b64));
    if (!image) return fail(std::move(image.error()));
    line(fmt::format(" VISION image decoded: {} bytes (b64 len={})", image->size(), request_.image_b64.size()));

    // Declared outside the try block, so the lock lasts until run() returns, whichever way
    // locked_run ends.
    std::optional<VisionLock> vision = state_.lock_vision();
    if (!vision) return fail("Vision context not loaded");
    // Whatever throws from here on is answered with its own text; the lock is released on the
    // way out like on any other failure, so the next image run proceeds as usual.
    try {
      return locked_run(vision->context(), *image, start);
    } catch (const std::exception& failure) {
      return fail(failure.what());
    } catch (...) {
      return fail("Vision run failed");
    }
  }

 private:
  void line(std::string_view rest) const { write_service_line(req_ + std::string(rest)); }

  Status locked_run(mtmd_context* vision, const std::string& image, Clock::time_point start) {
    if (Status fits = check_image_size(image); !fits) return fits;
    mtmd_helper_bitmap_wrapper wrapped = mtmd_helper_bitmap_init_from_buf(
        vision, reinterpret_cast<const unsigned char*>(image.data()), image.size(), false,
        mtmd_helper_init_opt_default());
    // The wrapper can also carry a video context, which nothing here uses or owns, so it is freed
    // at once.
    if (wrapped.video_ctx != nullptr) mtmd_helper_video_free(wrapped.video_ctx);
    // Owns the bitmap from here on, so each later return frees it; the chunks below are held the
    // same way.
    std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(wrapped.bitmap);
    if (!bitmap) return fail("Image decode failed: NullResult");

    const std::string prompt = image_turn_prompt(request_.system, request_.prompt);
    line(" VISION prompt (first 200): " + std::string(vision_prompt_preview(prompt)));

    std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
    if (const std::size_t nul = prompt.find('\0'); nul != std::string::npos) {
      return fail("Vision tokenize: " + nul_failure(prompt, nul));
    }
    // Borrows the bytes of prompt, which must stay alive and unchanged through the tokenize call.
    const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
    const mtmd_bitmap* bitmaps[] = {bitmap.get()};
    if (const std::int32_t code = mtmd_tokenize(vision, chunks.get(), &text, bitmaps, 1); code != 0) {
      return fail("Vision tokenize: " + tokenize_failure(code));
    }

    // Evaluates the prompt in steps of the active tier's chunk size, 1024 or 512 tokens.
    const auto eval_batch = static_cast<std::int32_t>(tier_values(active_tier()).prefill_chunk);
    llama_pos n_cur = 0;
    // Starts at position 0 and asks for logits at the end, which the first draw needs. The next
    // position is taken from the call, because an image may take up fewer positions than it has
    // tokens.
    if (const std::int32_t code = mtmd_helper_eval_chunks(vision, context_, chunks.get(), 0, 0, eval_batch, true, &n_cur);
        code != 0) {
      return fail(fmt::format("Vision eval: EvalFailure({})", code));
    }
    line(fmt::format(" VISION eval complete, n_cur={}", n_cur));
    return token_loop(n_cur, start);
  }

  Status token_loop(llama_pos n_cur, Clock::time_point start) {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    Utf8StreamDecoder decoder;
    // Room as the prompt's batches have; each step uses one token.
    TokenBatch batch(512);
    std::string accumulated;
    std::uint32_t emitted = 0;
    std::uint64_t first_ms = 0;
    const llama_token eos = llama_vocab_eos(vocab);
    TokenSampler sampler(request_.temperature);

    // With max_tokens 0 nothing is drawn, and the run ends in the error for an empty answer.
    while (emitted < request_.max_tokens) {
      if (state_.stop_requested(request_.generation)) {
        line(fmt::format(" STOPPED at token #{}", emitted));
        break;
      }
      // Index -1 means the last logits, which fits both the evaluated prompt and the one-token
      // batches that follow.
      const llama_token token = sampler.sample(context_, -1);
      if (token == eos) break;
      // A token without readable text is skipped for the client but still decoded, so that the
      // context and n_cur stay in step.
      if (Result<std::string> piece = token_text(vocab, token, decoder)) {
        std::string text = rewrite_thought_markers(std::move(*piece));
        if (is_end_piece(text)) break;
        accumulated += text;
        // Leaves before the send, so the client never gets the piece that crosses the boundary.
        if (crosses_turn_boundary(accumulated)) break;
        // Must come before the count goes up, since emitted == 0 is what marks the first piece.
        if (emitted == 0) first_ms = ms_since(start);
        ++emitted;
        if (!events_.send(StreamToken{std::move(text), emitted})) break;
        if (emitted >= request_.max_tokens) break;  // the last piece of the limit is not decoded
      }
      batch.clear();
      // The true asks for this token's logits; without them the next draw would have nothing to
      // sample from.
      if (Status added = batch.add(token, n_cur, true); !added) return fail("Generation batch error: " + added.error());
      if (Status decoded = batch.decode(context_); !decoded) return fail("Ctx error: " + decoded.error());
      ++n_cur;
    }

    const std::uint64_t elapsed = ms_since(start);
    const float rate = tokens_per_second(emitted, elapsed);
    line(fmt::format(" VISION DONE tokens={} elapsed={}ms rate={:.1f}tok/s", emitted, elapsed, rate));
    // Written before the check for an empty answer, so such a run is recorded too. A batch or
    // decode failure returns earlier and leaves no entry.
    record_audit_entry(state_, AuditRecord{std::string(request_.request_id), std::string(request_.model), emitted,
                                           elapsed, rate, "eos", first_ms});
    // Looks only at the count, so a stop request before the first piece also ends here, unlike on
    // the text path.
    if (emitted == 0) return fail("Vision model completed without producing a response");
    return {};
  }

  InferenceServiceState& state_;
  const VisionRequest& request_;
  llama_model* model_;
  llama_context* context_;
  const EventSender& events_;
  std::string req_;
};

}  // namespace

std::string_view image_base64_text(std::string_view image_b64) {
  std::string_view text = image_b64;
  if (text.size() >= 5 && text.starts_with("data:")) {
    // Base64 has no comma, so the last one ends the header: "data:image/png;base64,iVBO" leaves
    // "iVBO". Without a comma the text stays whole and fails in the decoder, as ':' is no symbol.
    if (const std::size_t comma = text.rfind(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  }
  // The decoder skips no white space, so a trailing line break would be an error. The result is a
  // view into the caller's text.
  return text::trim_white_space(text);
}

Result<std::string> decode_image_base64(std::string_view text) {
  auto decoded = decode_base64(text);
  if (!decoded) return fail("Base64 decode error: " + decoded.error());
  return decoded;
}

std::string_view vision_prompt_preview(std::string_view prompt) { return text::cut_to_bytes(prompt, 200); }

Status run_vision_generation(InferenceServiceState& state, const VisionRequest& request, llama_model* model,
                             llama_context* context, const EventSender& events) {
  // The temporary lives until run() returns, so the references it keeps stay valid throughout.
  return VisionRun(state, request, model, context, events).run();
}

}  // namespace kivo::inference
