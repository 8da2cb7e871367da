// A finished answer to a request of one of the program's schemes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelvarix::platform {

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

}  // namespace pelvarix::platform
