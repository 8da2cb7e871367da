// The sync round: push dirty records, pull the server's changes, move files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "app/sync/http.h"
#include "core/util/result.h"

namespace pelvarix::sync {

struct SyncSummary {
  uint64_t pushed = 0;
  uint64_t pulled = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  // Records and files left out because their id cannot name a file: received
  // records, files the server asks for, local attachments.
  uint64_t skipped = 0;
  // What the round left undone, one German line each: the records and
  // files above by id, and downloaded files that did not match their record.
  std::vector<std::string> errors;
  // The titles of the conflict copies the round made: notes that keep a
  // text changed here and elsewhere since the last sync.
  std::vector<std::string> conflicts;
};
// {"pushed":…,"pulled":…,"uploaded":…,"downloaded":…,"skipped":…,"errors":[…],"conflicts":[…]}
std::string to_json(const SyncSummary& s);

struct RoundOptions {
  // One request carries at most this many records or about this many bytes.
  size_t batch_records = 2000;
  size_t batch_bytes = size_t{16} << 20;
  // Received records per transaction: a whole page by default, committed
  // together with the revision it brings.
  size_t apply_chunk = 1000;
  // Records per page of the pull. A page is decoded and applied before the
  // next is asked for, so memory follows the page, not the account; a
  // thousand notes of a few kilobytes make a reply of a few megabytes, and
  // the transaction and request per page cost little against the records.
  size_t page_records = 1000;
  // A sync reply over this many bytes is not read on; the page is asked
  // again with fewer records, and a single record over it ends the round.
  size_t max_reply_bytes = size_t{128} << 20;
  // The whole round may take `deadline_base` plus one second for every
  // `min_rate` bytes sent or received.
  std::chrono::milliseconds deadline_base{std::chrono::seconds(60)};
  uint64_t min_rate = 32 * 1024;
  // Each request also has a ceiling of its own, so a server that keeps to
  // the rate cannot hold it without end: a sync request
  // `sync_request_ceiling` plus one second for every `min_rate` bytes it
  // sends; a file `file_request_base` plus one second for every `min_rate`
  // bytes of the file, so a large file at that rate still finishes.
  std::chrono::milliseconds sync_request_ceiling{std::chrono::minutes(10)};
  std::chrono::milliseconds file_request_base{std::chrono::minutes(2)};
  // No request starts once the round has run this long; one running then
  // ends within its own ceiling. What was stored stays, and the next round
  // goes on from there.
  std::chrono::milliseconds round_ceiling{std::chrono::minutes(30)};
  // How long to wait for a round that is running before answering
  // kRoundRunningText (core/util/texts.h); negative: until that round ends.
  std::chrono::milliseconds wait_for_running{-1};
  // Builds the round's client; HttpClient::create when empty.
  std::function<Result<HttpClient, std::string>()> make_client;
};

// True for ids that may name a file: 1 to 64 ASCII letters, digits and "-".
bool safe_record_id(std::string_view id);

// The right to run rounds; an action that runs several holds it throughout.
using RoundTurn = std::unique_lock<std::timed_mutex>;
// Takes the turn, waiting at most `patience` for a round that is running
// (until it ends when negative); kRoundRunningText when it does not end in time.
Result<RoundTurn, std::string> take_round_turn(state::AppState& state, std::chrono::milliseconds patience);

// One round; emits "data-changed" through the shell (when given) after a
// round that pulled a record or downloaded a file, and "sync-conflicts"
// after a round that made conflict copies: [{"id","title","noteTitle"}, …],
// each copy with the title of the note it was made beside. It waits for a
// running round as `options.wait_for_running` says.
Result<SyncSummary, std::string> sync_round(state::AppState& state, state::ShellPort* shell,
                                            const RoundOptions& options = {});
// One round for a caller that holds the turn.
Result<SyncSummary, std::string> sync_round(state::AppState& state, state::ShellPort* shell, const RoundTurn& turn,
                                            const RoundOptions& options = {});

}  // namespace pelvarix::sync
