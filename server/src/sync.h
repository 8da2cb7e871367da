// The record exchange: pushed records are staged in a private temporary
// database while the body streams in, then applied in one write
// transaction (last writer wins), then the reply is produced in pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sqlite.h"
#include "server/src/scopes.h"
#include "server/src/storage.h"
#include "server/src/sync_reader.h"

namespace pelvarix::server {

// Ids of the user's attachments kept apart under a new id whose file has
// not come yet: the user's client holds it under the id it pushed, and
// sends it under that id (missingBlobs names it).
StoreResult<std::vector<std::string>> held_files(RecordStore& storage, int64_t user_id,
                                                 const std::vector<std::string>& scopes);

// Stores a file the user sends under such an id as the file of the kept
// copy, then lets the id's tombstone reach the user. Answers the copy's
// scope; nothing when the id names no such attachment of the user's.
StoreResult<std::optional<std::string>> put_kept_file(RecordStore& storage, int64_t user_id,
                                                      const std::vector<std::string>& scopes, const std::string& id,
                                                      std::string_view data);

// Pushed records of one request, spilled to a temporary file so that memory
// does not grow with the body.
class PushStage {
 public:
  static StoreResult<std::unique_ptr<PushStage>> open();
  StoreStatus add(const PushedRecord& rec);
  int64_t count() const { return count_; }

 private:
  friend class SyncExchange;
  db::Connection c_;
  int64_t count_ = 0;
  bool in_txn_ = false;
};

// The outcome of a push and the source of the streamed reply.
class SyncExchange {
 public:
  // Applies the staged records for the user; `since` as sent. With a
  // `limit` the reply is one page of the feed: at most that many records in
  // rev order, `rev` the highest included, and "more" while others remain.
  static StoreResult<std::unique_ptr<SyncExchange>> apply(Storage& storage, int64_t user_id,
                                                          std::unique_ptr<PushStage> stage, int64_t since,
                                                          std::optional<int64_t> limit = std::nullopt,
                                                          bool merge = false);
  // Appends the next piece of the reply to `out` (about `chunk` bytes);
  // answers false once the reply is complete.
  StoreResult<bool> next(std::string& out, size_t chunk = 64 * 1024);
  int64_t rev() const { return rev_; }
  // Whether records beyond this page remain (paged replies only).
  bool more() const { return more_; }
  // Records stored by this push (for the live channel).
  int64_t stored() const { return stored_; }
  // Scopes written and users who lost sight of records (for "changed").
  const Touched& touched() const { return touched_; }

 private:
  // Whether the feed entry stays out of "changes": an echo of this push, or
  // the stored record of a stale push (it goes in "stale").
  StoreResult<bool> left_out(Kind kind, const std::string& id, int64_t rev);
  // Appends a record to the list being written; with its revision for a
  // merging client.
  void emit(std::string& out, Kind kind, const std::string& json, int64_t rev);
  StoreStatus emit_refused(Kind kind, std::string& out);
  // The next page of stale records or accepted ids of one kind; true while
  // more remain.
  StoreResult<bool> emit_stale(Kind kind, std::string& out);
  StoreResult<bool> emit_accepted(Kind kind, std::string& out);
  StoreResult<bool> has_outcome(int64_t outcome);
  StoreStatus cut_page(int64_t limit);

  RecordStore* storage_ = nullptr;
  std::unique_ptr<PushStage> stage_;
  std::vector<std::string> scopes_;
  int64_t since_ = 0;
  int64_t rev_ = 0;
  int64_t stored_ = 0;
  int64_t user_id_ = 0;
  bool paged_ = false;
  bool more_ = false;
  bool merge_ = false;
  Touched touched_;
  // Reply state.
  // Where the streamed reply stands.
  enum class Phase { Start, Lists, MissingFiles, Stale, Accepted, End, Done };
  Phase phase_ = Phase::Start;
  int kind_ = 0;
  int64_t after_rev_ = 0;
  bool first_item_ = true;
  bool kind_open_ = false;
  bool kind_listed_ = false;  // "accepted" holds a kind already
  int64_t after_seq_ = 0;
  std::string after_id_;
};

}  // namespace pelvarix::server
