// Reading a patient record of about 20 KB straight from JSON text, against parsing the same
// text into a plain json::Value (the baseline, measured in the same run). The goal: the
// record read costs at most twice the parse. Both texts a patient takes are measured: the
// compact reply form (declaration order) and the pretty store form (sorted keys).
// Reading from an already parsed value and through the path-tracking layer are shown too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/patient_record.hpp"
#include "records/record_write.hpp"
#include "bench_random.hpp"

namespace {

using kivo::json::Object;
using kivo::json::Value;
using kivo::records::PatientEvent;
using kivo::records::PatientRecord;

using kivo::bench::Lcg;
constexpr std::uint64_t kSeed = 0x2545F4914F6CDD1DULL;

std::string words(Lcg& rng, int count) {
  static constexpr const char* kWords[] = {"patient", "stable", "pain", "left", "arm", "fracture", "oxygen",
                                           "monitor", "fluids", "dressing", "reëvaluate", "fever", "ward",
                                           "\"noted\"", "follow-up", "x-ray", "café", "tourniquet"};
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(static_cast<int>(std::size(kWords)))];
  }
  return s;
}

// A patient with a long timeline, notes and plan, the shape a busy field record grows to.
PatientRecord patient() {
  Lcg rng(kSeed);
  PatientRecord p = kivo::records::default_record<PatientRecord>();
  p.id = "PAT-000123";
  p.name = "Ana María Quispe";
  p.age = 34;
  p.sex = "F";
  p.weight = 61.5;
  p.allergies = {"penicillin", "latex"};
  p.admittedAt = "2024-06-01T08:00:00Z";
  p.mechanism = words(rng, 8);
  p.regions = {"head", "left arm", "chest"};
  p.wardId = "ward-2";
  p.roomNumber = "14";
  p.triage = {"T2", "Urgent", "II", "mild"};
  p.initialVitals = {112, 98.5, 22, 94.5, 14, 37.9, 6};
  for (int i = 0; i < 6; ++i) {
    p.plan.march.push_back(Value(Object::from_members({{"step", Value(words(rng, 1))}, {"done", Value(i % 2 == 0)},
                                                       {"note", Value(words(rng, 6))}})));
    p.plan.drugs.push_back(Value(Object::from_members(
        {{"name", Value(words(rng, 1))}, {"doseMg", Value(2.5 * (i + 1))}, {"route", Value("IV")}, {"at", Value(i)}})));
    p.plan.rx.push_back(words(rng, 4));
  }
  while (kivo::json::write_compact(kivo::records::record_to_value(p)).size() < 19'500) {
    int i = static_cast<int>(p.events.size());
    PatientEvent e{"evt-" + std::to_string(i), "2024-06-01T09:" + std::to_string(10 + i % 50) + ":00.000Z",
                   i % 3 == 0 ? "vitals" : "note", words(rng, 8), std::nullopt};
    if (i % 3 == 0) {
      e.data = Object::from_members({{"hr", Value(60 + rng.below(80))}, {"spo2", Value(90.5 + rng.below(9))},
                                     {"bp", Value(kivo::json::Array{Value(110), Value(70)})}});
    }
    p.events.push_back(std::move(e));
    if (i % 4 == 0) {
      p.noteEntries.push_back(Value(Object::from_members(
          {{"author", Value("medic-" + std::to_string(rng.below(9)))}, {"text", Value(words(rng, 12))}})));
    }
  }
  return p;
}

const std::string& compact_text() {
  static const std::string text = *kivo::records::patient_record_to_json(patient());
  return text;
}

const std::string& pretty_text() {
  static const std::string text = kivo::json::write_pretty(*kivo::records::patient_record_to_value(patient()));
  return text;
}

const std::string& text_for(const benchmark::State& state) { return state.range(0) == 0 ? compact_text() : pretty_text(); }

void label(benchmark::State& state, const std::string& text) {
  state.SetLabel((state.range(0) == 0 ? "compact " : "pretty ") + std::to_string(text.size() / 1024) + " KB");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseIntoValue(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto v = kivo::json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

void BM_ReadRecordFromText(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto r = kivo::records::read_record_from_text<PatientRecord>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, text);
}

void BM_ReadRecordTrackingPath(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto r = kivo::records::read_record_tracking_path<PatientRecord>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, text);
}

// The store's way: parse the file, then read the value it gives (handed over).
void BM_ParseThenReadValue(benchmark::State& state) {
  const std::string& text = text_for(state);
  for (auto _ : state) {
    auto r = kivo::records::read_record_from_value<PatientRecord>(std::move(*kivo::json::parse(text)));
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, text);
}

BENCHMARK(BM_ParseIntoValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRecordFromText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRecordTrackingPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseThenReadValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
