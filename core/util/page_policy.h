// The page's content-security policy: the desktop program sends it with the
// page, the sync server with the companion's HTML files.
#pragma once

#include <string_view>

namespace pelvarix {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' att: http://att.localhost https: data: blob:; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost att: http://att.localhost https: wss: ws: "
    "blob: data:; media-src 'self' att: http://att.localhost blob: data:; worker-src 'self' blob:; script-src "
    "'self' 'wasm-unsafe-eval' blob:; object-src 'none'; frame-src 'none'";

}  // namespace pelvarix
