// What travels in the record exchange: the request body and the reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/records.h"
#include "core/util/result.h"

namespace pelvarix::sync {

// The revision of each record of a ChangeSet, list by list in its order
// (stacks, notebooks, tags, notes, attachments, templates, saved searches);
// 0 where the server gave none.
using ChangeRevs = std::vector<int64_t>[7];

struct SyncResponse {
  int64_t rev = 0;
  ChangeSet changes;
  ChangeRevs revs;
  std::vector<std::string> missing_blobs;
  bool more = false;  // a paged reply with records beyond it
  // The server's records that pushed ones were based on older revisions
  // of; nothing of those pushes was stored.
  ChangeSet stale;
  ChangeRevs stale_revs;
  // The pushed records the server stored, with their new revisions, per
  // list as above.
  std::unordered_map<std::string, int64_t> accepted[7];
};

// {"since":N,"changes":{...}} written compactly.
std::string sync_request_body(int64_t since, const ChangeSet& changes);
// Builds the body from the seven lists already written as JSON arrays; with
// a limit the server answers one page of at most that many records. A
// merging client says so: the server then answers revisions and refuses
// pushes based on an older revision than it holds.
std::string sync_request_body(int64_t since, const std::string (&lists)[7], int64_t limit = 0, bool merge = false);
// A record's wire form with its base revision added as the last key.
std::string with_base_rev(const std::string& record, int64_t base_rev);
// The whole reply body; the error is the decoder's message.
Result<SyncResponse, std::string> read_sync_response(std::string_view body);

}  // namespace pelvarix::sync
