// Templates and saved searches.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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

// Tag names that changed, each old name with the new one.
using TagRenames = std::vector<std::pair<std::string, std::string>>;
// The search text with each "tag:" and "-tag:" term whose name is an old
// name (in ASCII case, quotes aside) naming the new one instead, in quotes
// when the term had them or the name holds white space. A new name with a
// double quote cannot be written as a term and is left out.
std::string query_following_tag_names(std::string_view query, const TagRenames& renames);
// Gives every live saved search the query above (the changed ones go out
// with the next sync); answers the ids of those it changed.
StoreResult<std::vector<std::string>> follow_tag_names(Store& store, const TagRenames& renames);

}  // namespace pelvarix
