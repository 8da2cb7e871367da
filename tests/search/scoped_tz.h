// Sets TZ for the lifetime of the object and restores the previous zone.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace pelvarix::testing {

class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTz() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace pelvarix::testing
