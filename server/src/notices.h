// Who hears about a change: the live channel implements this. Calls never
// block on the network; without a live channel nothing is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelvarix::server {

class Notices {
 public:
  virtual ~Notices() = default;
  // Records or files in these scopes ("u:<user>" or "s:<space>") were stored:
  // every user who can see one of the scopes hears "changed".
  virtual void changed_scopes(const std::vector<std::string>& scopes) = 0;
  // These users hear "changed" (for example members of a space just deleted).
  virtual void changed_users(const std::vector<int64_t>& user_ids) = 0;
  // These users' list of spaces changed.
  virtual void spaces(const std::vector<int64_t>& user_ids) = 0;
};

class NoNotices final : public Notices {
 public:
  void changed_scopes(const std::vector<std::string>&) override {}
  void changed_users(const std::vector<int64_t>&) override {}
  void spaces(const std::vector<int64_t>&) override {}
};

}  // namespace pelvarix::server
