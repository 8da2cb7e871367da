/*
 * Packs the build-time identity constants and the page policy together with the given assets and
 * icon into one AppContext.
 */
#include "app/platform/app_context.h"

#include "core/store/data_dir.h"

namespace pelvarix::platform {

AppContext build_app_context(std::span<const Asset> assets, std::string_view icon_png) {
  return AppContext{kProductName, kVersion, kAppIdentifier, kDescription, kContentSecurityPolicy, assets, icon_png};
}

}  // namespace pelvarix::platform
