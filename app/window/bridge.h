// The page-side bridge object that the main view receives at document start.
#pragma once

#include <webkit2/webkit2.h>

namespace pelvarix::platform {

// Adds the bridge as a user script for the app origin's top frame.
void install_bridge(WebKitUserContentManager* manager);

}  // namespace pelvarix::platform
