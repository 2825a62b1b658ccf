/*
 * Returns fixed default texts for request records, a new string per call.
 */
#include "records/service_defaults.hpp"

namespace kivo::records {

std::string default_inference_model_id() { return "medgemma"; }
std::string default_lang_en() { return "en"; }
std::string default_source_lang_auto() { return "auto"; }

}  // namespace kivo::records
