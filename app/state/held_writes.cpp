#include "app/state/held_writes.h"

#include <optional>
#include <string>
#include <thread>

#include "core/json/lists.h"
#include "core/store/notes.h"

namespace pelvarix::state {

void write_first_batch(Store& store) { (void)write_held_fulltext(store, kHeldFulltextBatch); }

void write_held_later(AppState& state, ShellPort& shell) {
  {
    auto g = state.lock();
    if (state.held_writer()) return;
    auto held = fulltext_held(g.store());
    if (!held.ok() || !*held) return;
    state.held_writer() = true;
  }
  const auto writer = [&state, &shell] {
    try {
      // The first batch tells at once; the change's own answer came before it.
      auto told = std::chrono::steady_clock::now() - kFollowingEvery;
      for (;;) {
        // The mark goes under the lock with the batch that found none left:
        // rows held after it start a writer of their own.
        std::optional<std::string> following;
        bool written = false;
        const bool more = state.with_store([&](Store& store) {
          auto r = write_held_fulltext(store, kHeldFulltextBatch);
          written = r.ok() && !*r;
          const bool go_on = r.ok() && *r && !state.held_writes_stopped();
          if (!go_on) state.held_writer() = false;
          if (go_on && std::chrono::steady_clock::now() - told >= kFollowingEvery) {
            auto tags = tags_following(store);
            if (tags.ok()) json::serialize(following.emplace(), *tags);
          }
          return go_on;
        });
        if (following) {
          shell.emit("tags-following", std::move(*following));
          told = std::chrono::steady_clock::now();
        }
        if (written) shell.emit("data-changed", "null");
        if (!more) return;
        std::this_thread::sleep_for(kHeldPause);
      }
    } catch (...) {
      auto g = state.lock();
      state.held_writer() = false;
    }
  };
  try {
    shell.run_task(writer);
  } catch (...) {
    // Without a worker the rows wait for the next change or open.
    auto g = state.lock();
    state.held_writer() = false;
  }
}

}  // namespace pelvarix::state
