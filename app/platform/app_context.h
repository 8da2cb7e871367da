// The application context: identity, the page's assets, its content-security
// policy and the window icon. Every value is fixed at build time.
#pragma once

#include <span>
#include <string_view>

#include "app/platform/assets.h"
#include "core/util/page_policy.h"

namespace pelvarix::platform {

inline constexpr std::string_view kProductName = "Pelvarix";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDescription = "Pelvarix – Notizen, Checklisten und Ideen an einem Ort";
inline constexpr std::string_view kPackageName = "tarvellon";

// The page's origin and the attachment scheme.
inline constexpr std::string_view kAppScheme = "pelvarix";
inline constexpr std::string_view kAppOrigin = "pelvarix://localhost";
inline constexpr std::string_view kStartUrl = "pelvarix://localhost/";
inline constexpr std::string_view kAttScheme = "att";

// The page's policy lives in core: the sync server sends it too.
using ::pelvarix::kContentSecurityPolicy;

// The policy of attachment answers: read as a document, an attachment runs
// nothing and loads nothing.
inline constexpr std::string_view kAttContentSecurityPolicy = "default-src 'none'; sandbox";

struct AppContext {
  std::string_view name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  std::string_view csp;
  std::span<const Asset> assets;
  std::string_view icon_png;
};

AppContext build_app_context(std::span<const Asset> assets, std::string_view icon_png);

}  // namespace pelvarix::platform
