// Places counted per key (a client address, an account), each key up to a
// maximum. A Slot gives its place back when it ends, also after the counts
// it came from are otherwise gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace pelvarix::server {

class SlotCounts : public std::enable_shared_from_this<SlotCounts> {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class SlotCounts;
    Slot(std::shared_ptr<SlotCounts> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back(key_);
    }

    std::shared_ptr<SlotCounts> owner_;
    std::string key_;
  };

  static std::shared_ptr<SlotCounts> make(size_t max) { return std::shared_ptr<SlotCounts>(new SlotCounts(max)); }

  // A place under `key`; nothing when the key holds its maximum.
  std::optional<Slot> take(std::string key) {
    {
      std::lock_guard lock(mu_);
      size_t& n = counts_[key];
      if (n >= max_) return std::nullopt;
      ++n;
    }
    return Slot(shared_from_this(), std::move(key));
  }

  size_t max() const { return max_; }

 private:
  explicit SlotCounts(size_t max) : max_(max) {}
  void give_back(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  const size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> counts_;
};

using Slot = SlotCounts::Slot;

}  // namespace pelvarix::server
