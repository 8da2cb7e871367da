// The check of the WebKitGTK runtime before any window opens.
#pragma once

#include <string_view>

namespace pelvarix::platform {

inline constexpr unsigned kMinWebKitMajor = 2;
inline constexpr unsigned kMinWebKitMinor = 40;

inline constexpr bool webkit_runtime_supported(unsigned major, unsigned minor) {
  return major > kMinWebKitMajor || (major == kMinWebKitMajor && minor >= kMinWebKitMinor);
}

// The warning box: caption, the two paragraphs, and the page that Yes opens.
inline constexpr std::string_view kRuntimeMissingCaption = "Pelvarix";
inline constexpr std::string_view kRuntimeMissingText =
    "Pelvarix braucht die WebKitGTK-Laufzeit (Version 2.40 oder neuer). Sie ist auf diesem PC nicht installiert.\n\n"
    "Jetzt die Paketinformationen der Distribution öffnen?";
inline constexpr std::string_view kRuntimePackageUrl = "https://packages.debian.org/stable/libwebkit2gtk-4.1-0";

}  // namespace pelvarix::platform
