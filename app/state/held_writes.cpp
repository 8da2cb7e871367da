#include "app/state/held_writes.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "core/json/lists.h"
#include "core/json/write.h"
#include "core/store/held_writes.h"

namespace pelvarix::state {

namespace {

// Kept under the lock's guard the caller holds; told after it is let go.
void keep_failure(AppState& state, AppState::Guard& g, const std::string& text) {
  state.held_writes_failure(g) = text;
}

void tell_failure(ShellPort& shell, const std::string& text) {
  std::cerr << "held writes failed: " << text << std::endl;
  std::string payload;
  json::write_string(payload, text);
  try {
    shell.emit("sync-error", std::move(payload));
  } catch (...) {
    // Nobody to tell.
  }
}

}  // namespace

void write_first_batch(Store& store) { (void)write_held_batch(store, kHeldBatch); }

void write_held_later(AppState& state, ShellPort& shell) {
  {
    std::optional<std::string> failure;
    {
      auto g = state.lock();
      if (state.held_writer(g)) return;
      auto held = held_writes_left(g.store());
      if (!held.ok()) {
        keep_failure(state, g, failure.emplace(held.error().text()));
      } else if (!*held) {
        return;
      } else {
        state.held_writer(g) = true;
      }
    }
    if (failure) return tell_failure(shell, *failure);
  }
  const auto writer = [&state, &shell] {
    std::optional<std::string> failure;
    try {
      // The first batch tells at once; the change's own answer came before it.
      auto told = std::chrono::steady_clock::now() - kFollowingEvery;
      std::optional<std::string> following;
      const auto end = write_held_batches(
          [&](const auto& batch) {
            auto g = state.lock();
            auto after = batch(g.store());
            // The mark goes down under the lock with the batch that ends the
            // writer: rows held after it start a writer of their own.
            const bool go_on = after.ok() && *after == HeldBatch::More;
            if (!go_on) state.held_writer(g) = false;
            if (!after.ok()) keep_failure(state, g, failure.emplace(after.error().text()));
            if (go_on && std::chrono::steady_clock::now() - told >= kFollowingEvery) {
              auto tags = tags_following(g.store());
              if (tags.ok()) json::serialize(following.emplace(), *tags);
            }
            return after;
          },
          [&] { return state.held_writes_stopped(); },
          [&] {
            if (!following) return;
            shell.emit("tags-following", std::move(*following));
            following.reset();
            told = std::chrono::steady_clock::now();
          });
      if (end.ok() && *end == HeldBatch::Written) shell.emit("data-changed", "null");
    } catch (const std::exception& e) {
      auto g = state.lock();
      state.held_writer(g) = false;
      keep_failure(state, g, failure.emplace(e.what()));
    } catch (...) {
      auto g = state.lock();
      state.held_writer(g) = false;
    }
    if (failure) tell_failure(shell, *failure);
  };
  try {
    shell.run_task(writer);
  } catch (...) {
    // Without a worker the rows wait for the next change or open.
    auto g = state.lock();
    state.held_writer(g) = false;
  }
}

}  // namespace pelvarix::state
