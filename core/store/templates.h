// Templates and saved searches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

// Live templates, built-in ones first, then by name.
StoreResult<std::vector<Template>> list_templates(Store& store);
// Template content is note content and has its limit (kMaxNoteContentBytes).
inline constexpr const char* kTemplateTooLargeText = "Die Vorlage ist zu groß (höchstens 32 MB).";
StoreResult<Template> create_template(Store& store, std::string_view name, std::string_view content);
StoreStatus delete_template(Store& store, const std::string& id);
StoreResult<std::vector<Template>> dirty_templates(Store& store);

StoreResult<std::vector<SavedSearch>> list_saved_searches(Store& store);
StoreResult<SavedSearch> create_saved_search(Store& store, std::string_view name, std::string_view query);
StoreStatus delete_saved_search(Store& store, const std::string& id);
StoreResult<std::vector<SavedSearch>> dirty_saved_searches(Store& store);

}  // namespace pelvarix
