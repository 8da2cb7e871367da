// First-run content: default notebook, built-in templates, welcome note.
#pragma once

#include "core/store/store.h"

namespace pelvarix {

struct BuiltinTemplate {
  const char* name;
  const char* content;
};
extern const BuiltinTemplate kBuiltinTemplates[6];
extern const char* const kWelcomeTitle;
extern const char* const kWelcomeContent;

// Seeds a store that has never been seeded; does nothing otherwise. All or
// nothing: an interrupted seed leaves no partial content behind.
StoreStatus seed_if_needed(Store& store);

}  // namespace pelvarix
