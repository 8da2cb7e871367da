// A request body from a GIO input stream (what WebKit hands the scheme
// handler).
#pragma once

#include <gio/gio.h>

#include <string>

#include "app/platform/ipc.h"

namespace pelvarix::platform {

// Takes over the stream's reference; a null stream is an empty body.
class GioBodySource final : public BodySource {
 public:
  explicit GioBodySource(GInputStream* in) : in_(in) {}
  ~GioBodySource() override {
    if (in_ != nullptr) g_object_unref(in_);
  }
  GioBodySource(const GioBodySource&) = delete;
  GioBodySource& operator=(const GioBodySource&) = delete;

  Result<size_t, std::string> read(char* buffer, size_t size) override {
    if (in_ == nullptr) return size_t{0};
    GError* error = nullptr;
    const gssize n = g_input_stream_read(in_, buffer, size, nullptr, &error);
    if (n >= 0) return static_cast<size_t>(n);
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unbekannter Lesefehler";
    if (error != nullptr) g_error_free(error);
    return Err{std::move(text)};
  }

 private:
  GInputStream* in_;
};

}  // namespace pelvarix::platform
