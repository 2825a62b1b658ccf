// Fixtures of the patient operation tests: a fresh data directory with its own key cell (from
// the storage tests), helpers to store and read patient documents directly through the record
// store, and a picture of every file under the test's folder to prove that nothing changed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"
#include "json/json_parse.hpp"
#include "json/json_value.hpp"
#include "records/patient_record.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands::testing {

namespace fs = std::filesystem;
using storage::testing::put;
using storage::testing::slurp;

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

inline records::PatientRecord record_of(std::string_view text) {
  auto record = records::read_patient_record(parse(text));
  EXPECT_TRUE(record) << text;
  return record ? std::move(*record) : records::PatientRecord{};
}

inline const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

inline std::string text_of(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found && found->as_string() ? *found->as_string() : std::string("<absent>");
}

// The error text of a failed result, or "<no error>" (so a test never reads a missing error).
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("<no error>") : std::string(result.error());
}

class PatientStoreTest : public storage::testing::DataDirTest {
 protected:
  fs::path file(std::string_view id) const { return data() / (std::string(id) + ".json"); }
  fs::path attachment(std::string_view id, std::string_view name) const {
    return data() / "attachments" / std::string(id) / std::string(name);
  }

  void store(std::string_view id, std::string_view document_json) {
    ASSERT_TRUE(storage::write_json_secure(file(id), parse(document_json)));
  }
  json::Value stored(std::string_view id) const {
    auto value = storage::read_json_secure(file(id));
    EXPECT_TRUE(value) << (value ? "" : value.error());
    return value ? std::move(*value) : json::Value();
  }

  // Every file below the test's folder (the data directory and what lies beside it): its
  // path relative to that folder, and its bytes (a link: "-> " and its target).
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = fs::relative(it->path(), root()).string();
      if (it->is_symlink()) {
        files[name] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[name] = slurp(it->path());
      } else {
        files[name] = "<folder>";
      }
    }
    return files;
  }
};

}  // namespace kivo::commands::testing
