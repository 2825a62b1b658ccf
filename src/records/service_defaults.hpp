// Defaults that request records take from the services they go to, made fresh at each call.
#pragma once

#include <string>

namespace kivo::records {

// "medgemma": the `modelId` of a language-model request that names none.
std::string default_inference_model_id();
// "en": the `target_lang` of a live-translation segment that names none.
std::string default_lang_en();
// "auto": the `source_lang` of a live-translation segment that names none.
std::string default_source_lang_auto();

}  // namespace kivo::records
