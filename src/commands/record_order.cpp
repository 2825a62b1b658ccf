/*
 * Orders record lists in place by a text or a rank read from each element, and copies out the log
 * entries that pass a filter. The two JSON patient lists share one helper, which reads each key
 * out of the document once instead of at every comparison. Tasks and ward groups are plain structs
 * and pairs, so their sorts compare the fields directly.
 */
#include "commands/record_order.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "records/inventory_records.hpp"
#include "records/patient_record.hpp"

namespace kivo::commands {
namespace {

std::string_view admitted_at(const json::Value& patient) {
  // Each step passes a null on, so a non-object, an absent key and a non-text value all end as the
  // empty view. The view points into the patient's own string and is good only while that element
  // is neither moved nor changed.
  const json::Object* object = patient.as_object();
  const json::Value* value = object ? object->find("admittedAt") : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// Reads each key once, sorts the positions stably, then moves the elements into place.
template <class Key, class Less>
void stable_sort_by_key(std::vector<json::Value>& items, Key key_of, Less less) {
  if (items.size() < 2) return;
  using K = decltype(key_of(items.front()));
  // Pairs each key with its element's position. Sorting the keys b, a, b in descending order gives
  // the positions 0, 2, 1, so the two equal keys keep their order.
  std::vector<std::pair<K, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key_of(items[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<json::Value> sorted;
  sorted.reserve(items.size());
  // Each position occurs once, so no element is moved from twice. View keys must not be read from
  // here on, because the strings they point to are moving.
  for (const auto& entry : keys) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

}  // namespace

void sort_patients_by_admission(std::vector<json::Value>& patients) {
  // The keys point into the elements, which stay where they are until every key is compared.
  stable_sort_by_key(patients, admitted_at, [](std::string_view a, std::string_view b) { return a > b; });
}

void sort_ward_patients_by_triage(std::vector<json::Value>& patients) {
  stable_sort_by_key(patients, records::triage_priority_rank, [](unsigned a, unsigned b) { return a < b; });
}

unsigned task_priority_rank(std::string_view priority) {
  if (priority == "critical") return 0;
  if (priority == "urgent") return 1;
  if (priority == "low") return 3;
  // "normal" and unknown text share this value, so a misspelt priority lands mid-list, ahead of
  // "low".
  return 2;
}

void sort_tasks_by_priority(std::vector<records::Task>& tasks) {
  std::stable_sort(tasks.begin(), tasks.end(), [](const records::Task& a, const records::Task& b) {
    return task_priority_rank(a.priority) < task_priority_rank(b.priority);
  });
}

void sort_assistance_requests_newest_first(std::vector<records::Task>& tasks) {
  std::stable_sort(tasks.begin(), tasks.end(), [](const records::Task& a, const records::Task& b) {
    return std::string_view(a.created_at) > std::string_view(b.created_at);
  });
}

void sort_ward_groups_by_key(std::vector<WardGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const WardGroup& a, const WardGroup& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
}

std::vector<json::Value> filter_stock_activity(const std::vector<json::Value>& entries) {
  std::vector<json::Value> kept;
  kept.reserve(entries.size());
  for (const json::Value& entry : entries) {
    if (!records::is_stock_movement(entry)) kept.push_back(entry);
  }
  return kept;
}

}  // namespace kivo::commands
