// The spaces, shares and calendar routes. They see only the storage, the
// live channel's notices and the request; the HTTP layer turns an Answer
// into a response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/src/auth.h"
#include "server/src/notices.h"
#include "server/src/storage.h"

namespace pelvarix::server {

// A reply: the HTTP status, the body and its type, further headers, and
// whether the connection closes after it.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

// {"error": text} with the status.
Answer api_error(unsigned status, std::string_view text);
Answer no_content();
Answer internal_error(const StoreError& e);

// Caps on spaces per account (Config).
struct SpaceLimits {
  int64_t max_owned = 1000;
  int64_t max_memberships = 1000;
  int64_t max_members = 10;  // per space, the owner included
  RateLimiter* member_adds = nullptr;  // member additions per account; none: no limit
};

struct FeatureContext {
  Storage& storage;
  Notices& notices;
  std::string base;  // public base address, no trailing "/"
  SpaceLimits spaces = {};
};

// Routes below /api/spaces, /api/shares and /api/calendar; `segs` are the
// decoded path segments ("api", "spaces", ...).
Answer spaces_api(FeatureContext& ctx, const User& user, std::string_view method, const std::vector<std::string>& segs,
                  const std::string& body);
Answer shares_api(FeatureContext& ctx, const User& user, std::string_view method, const std::vector<std::string>& segs,
                  const std::string& body);
Answer calendar_api(FeatureContext& ctx, const User& user, std::string_view method,
                    const std::vector<std::string>& segs);

// Public pages: /s/<token>, /s/<token>/a/<attachment id>, /cal/<secret>.ics.
Answer share_page(FeatureContext& ctx, const std::vector<std::string>& segs);
Answer calendar_feed(FeatureContext& ctx, const std::vector<std::string>& segs);

// A path for the request log with share tokens shortened and calendar
// secrets left out.
std::string loggable_path(std::string_view path);

}  // namespace pelvarix::server
