// The tiny random models and the numpy reference's answers that make_tiny_model.py writes before
// these tests run (a CTest fixture; the folder is named by KIVO_NLLB_TINY_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "bin/kivo_nllb/translation_model.hpp"
#include "json/json_parse.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb::testing {

namespace fs = std::filesystem;

// With the variable unset the path is empty, so the paths built from it become relative to the
// working directory.
inline fs::path tiny_dir() {
  const char* dir = std::getenv("KIVO_NLLB_TINY_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// The models folder of a variant ("tiny", "ending", "endless", "eager_end").
inline fs::path models_dir_of(const std::string& variant) { return tiny_dir() / variant; }
// TranslationModel::open takes this inner folder, while nllb_load_models_in takes its parent,
// models_dir_of.
inline fs::path model_folder_of(const std::string& variant) { return models_dir_of(variant) / std::string(kModelFolderName); }

// One input with the answers expected for it. source_pieces lacks the closing "</s>", which the
// tests append; source_ids already ends with its id and is cut to 1024 entries for longer inputs.
struct ReferenceCase {
  std::string name;
  std::string variant;
  std::string text;
  std::string source_lang;
  std::string target_lang;
  // Passed on as DecodingOptions::beam_size; the byte-for-byte text test runs only the cases where
  // this is 2.
  std::size_t beam = 0;
  std::vector<std::string> source_pieces;
  std::vector<std::size_t> source_ids;
  std::vector<std::size_t> output_ids;
  std::vector<std::string> output_tokens;
  std::string translated;
  // Row t holds the logits after decoder input t: input 0 is the start id, input 3 is
  // output_ids[2]. Empty where the case has none, and the logits test then skips it.
  std::vector<std::vector<double>> step_logits;
};

// The value must be an array holding nothing but strings.
inline std::vector<std::string> strings_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Value& e : *v.as_array()) out.push_back(*e.as_string());
  return out;
}

inline std::vector<std::size_t> ids_of(const json::Value& v) {
  std::vector<std::size_t> out;
  for (const json::Value& e : *v.as_array()) out.push_back(static_cast<std::size_t>(*e.as_u64()));
  return out;
}

// Parsed on the first call and kept until the process ends, so references to its cases stay valid
// between tests.
inline const std::vector<ReferenceCase>& reference_cases() {
  static const std::vector<ReferenceCase> cases = [] {
    std::vector<ReferenceCase> out;
    const std::string text = kivo::testing::slurp(tiny_dir() / "cases.json");
    auto doc = json::parse(text);
    // Text that does not parse gives an empty list, so a test that loops over the cases has to
    // check for that or it would pass having compared nothing.
    if (!doc) return out;
    for (const json::Value& c : *doc->as_object()->find("cases")->as_array()) {
      const json::Object& o = *c.as_object();
      ReferenceCase r;
      r.name = *o.find("name")->as_string();
      r.variant = *o.find("variant")->as_string();
      r.text = *o.find("text")->as_string();
      r.source_lang = *o.find("source_lang")->as_string();
      r.target_lang = *o.find("target_lang")->as_string();
      r.beam = static_cast<std::size_t>(*o.find("beam")->as_u64());
      r.source_pieces = strings_of(*o.find("source_pieces"));
      r.source_ids = ids_of(*o.find("source_ids"));
      r.output_ids = ids_of(*o.find("output_ids"));
      r.output_tokens = strings_of(*o.find("output_tokens"));
      r.translated = *o.find("translated")->as_string();
      for (const json::Value& row : *o.find("step_logits")->as_array()) {
        std::vector<double> values;
        for (const json::Value& x : *row.as_array()) values.push_back(*x.as_f64());
        r.step_logits.push_back(std::move(values));
      }
      out.push_back(std::move(r));
    }
    return out;
  }();
  return cases;
}

// An unknown name marks the test failed but does not stop it: the caller goes on with an empty
// case.
inline const ReferenceCase& reference_case(const std::string& name) {
  for (const ReferenceCase& c : reference_cases()) {
    if (c.name == name) return c;
  }
  // Static because the function returns a reference to it.
  static const ReferenceCase none;
  ADD_FAILURE() << "no reference case " << name;
  return none;
}

// Each variant's engine, opened once per test process.
inline const TranslationModel& tiny_model(const std::string& variant) {
  static std::map<std::string, std::unique_ptr<TranslationModel>> models;
  // A variant seen for the first time gets a null pointer here, which the check below takes as not
  // yet opened.
  auto& slot = models[variant];
  if (!slot) {
    auto opened = TranslationModel::open(model_folder_of(variant));
    if (!opened) {
      ADD_FAILURE() << "cannot open the " << variant << " model: " << opened.error();
      std::abort();
    }
    slot = std::make_unique<TranslationModel>(std::move(*opened));
  }
  return *slot;
}

}  // namespace kivo::nllb::testing
