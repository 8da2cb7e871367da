// The worker that writes what a change of a tag on many notes held in the
// store (see core/store/held_writes.h): a batch at a time, each under the
// store lock, with a pause between batches in which a command waiting for
// the store takes it.
#pragma once

#include <chrono>

#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "core/store/error.h"
#include "core/store/store.h"

namespace pelvarix::state {

// The first batch, by the change that held them: a tag on a few notes is
// done with it. A failure leaves the rows held for the later batches.
void write_first_batch(Store& store);

// How often the writer tells the page how far the notes of a tag are.
inline constexpr std::chrono::milliseconds kFollowingEvery{2000};

// Writes the batches (write_held_batches()) on the worker pool until none
// is left, a batch fails or the program ends (stop_held_writes()), unless a
// writer runs already; that one also writes what was held after it
// started. Meanwhile it sends "tags-following" (tag id to {done, total},
// see tags_following()) now and then, and "data-changed" when it is done.
// A failure is kept (held_writes_failure()), logged and sent as
// "sync-error" with its text; the rest stays held for the next change or
// start.
void write_held_later(AppState& state, ShellPort& shell);

}  // namespace pelvarix::state
