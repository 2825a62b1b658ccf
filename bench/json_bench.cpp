// JSON core against nlohmann::json on the same ~1 MB document shaped like a store file
// (pretty, an array of patient-like objects with strings, integers, floats and nested
// arrays of strings and objects). Bytes per second are of the input for parsing and of the
// produced text for writing, so the MB/s of each pair compare directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "bench_random.hpp"

namespace {

using kivo::json::Array;
using kivo::json::Object;
using kivo::json::Value;

using kivo::bench::Lcg;
// A fixed seed makes the generated document the same in every run, so timings from different runs
// compare.
constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

std::string words(Lcg& rng, int count) {
  // The list mixes plain ASCII with multi-byte UTF-8 and one entry holding quotation marks, so
  // parsers have escapes to undo and writers have escapes to produce.
  static constexpr const char* kWords[] = {"patient", "stable",  "pain",    "left",   "arm",      "fracture",
                                           "oxygen",  "monitor", "fluids",  "dressing", "änderung", "reëvaluate",
                                           "fever",   "ward",    "\"noted\"", "follow-up", "x-ray",  "café"};
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(static_cast<int>(std::size(kWords)))];
  }
  return s;
}

Value record(Lcg& rng, int index) {
  Array notes;
  // The count is drawn once, in the loop's initializer, and then counted down; testing against a
  // fresh draw on each pass would skew it. It gives 1 to 4 notes of 6 to 15 words each.
  for (int i = rng.below(4) + 1; i > 0; --i) notes.emplace_back(words(rng, 6 + rng.below(10)));
  Array events;
  for (int i = rng.below(4) + 1; i > 0; --i) {
    // A braced list is evaluated left to right, so the draws happen in member order and the
    // document stays reproducible. Reordering members changes the generated values. The day is
    // drawn from 1 to 9, which keeps the date at two digits after the literal 0.
    events.emplace_back(Object::from_members({
        {"id", Value("evt-" + std::to_string(rng.next() % 100000))},
        {"timestamp", Value("2024-06-0" + std::to_string(1 + rng.below(9)) + "T12:34:56.789Z")},
        {"type", Value(rng.below(2) ? "vitals" : "note")},
        {"summary", Value(words(rng, 5))},
        {"data", rng.below(3) == 0 ? Value() : Value(Object::from_members({{"hr", Value(60 + rng.below(80))}}))},
    }));
  }
  return Value(Object::from_members({
      {"id", Value("patient-" + std::to_string(index))},
      {"name", Value(words(rng, 2))},
      {"age", Value(rng.below(100))},
      {"weightKg", Value(40.0 + rng.unit() * 80.0)},
      {"temperature", Value(35.5 + static_cast<double>(rng.below(50)) / 10.0)},
      {"admittedAt", Value("2024-05-" + std::to_string(10 + rng.below(20)) + "T08:00:00Z")},
      {"priority", Value(rng.below(3) == 0 ? "red" : "yellow")},
      {"active", Value(rng.below(5) != 0)},
      {"balance", Value(-static_cast<std::int64_t>(rng.next() % 1000))},
      {"vitals", Value(Object::from_members({
                     {"hr", Value(60 + rng.below(80))},
                     {"spo2", Value(90.0 + rng.unit() * 10.0)},
                     {"bp", Value(Array{Value(100 + rng.below(60)), Value(60 + rng.below(40))})},
                 }))},
      {"notes", Value(std::move(notes))},
      {"timeline", Value(std::move(events))},
  }));
}

const std::string& document() {
  // Built on the first call and shared afterwards. The callers fetch it before their timing loop,
  // so generation is not measured, even though the library may call a benchmark function several
  // times to settle its iteration count.
  static const std::string text = [] {
    Lcg rng(kSeed);
    Array records;
    // Each record alone is a little shorter than inside the array (one less indent level).
    for (std::size_t size = 0; size < 1'000'000;) {
      records.push_back(record(rng, static_cast<int>(records.size())));
      // Measuring just the newest record keeps the work linear; writing the whole array on each
      // pass would be quadratic. The loop stops after the record that brings the sum to 1,000,000.
      size += kivo::json::write_pretty(records.back()).size();
    }
    return kivo::json::write_pretty(Value(std::move(records)));
  }();
  return text;
}

void BM_Parse_Kivo(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so the time covers freeing the tree as
    // well as building it.
    auto v = kivo::json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // With default arguments this throws on invalid input, so there is no result to test here.
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <bool Pretty>
void BM_Write_Kivo(benchmark::State& state) {
  // Parsed once before the loop, so that only writing is timed.
  const Value value = *kivo::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Pretty ? kivo::json::write_pretty(value) : kivo::json::write_compact(value);
    // The same value is written each time, so the last size holds for all iterations: 200
    // iterations of 1,000,000 bytes report 200,000,000.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <bool Pretty>
void BM_Write_Nlohmann(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Pretty ? value.dump(2) : value.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Parse_Kivo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
// The given name replaces the template's own, so filters must use it.
BENCHMARK_TEMPLATE(BM_Write_Kivo, true)->Name("BM_WritePretty_Kivo")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write_Nlohmann, true)->Name("BM_WritePretty_Nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write_Kivo, false)->Name("BM_WriteCompact_Kivo")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write_Nlohmann, false)->Name("BM_WriteCompact_Nlohmann")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
