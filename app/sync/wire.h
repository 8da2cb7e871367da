// What travels in the record exchange: the request body and the reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"
#include "core/util/result.h"

namespace pelvarix::sync {

struct SyncResponse {
  int64_t rev = 0;
  ChangeSet changes;
  std::vector<std::string> missing_blobs;
  bool more = false;  // a paged reply with records beyond it
};

// {"since":N,"changes":{...}} written compactly.
std::string sync_request_body(int64_t since, const ChangeSet& changes);
// Builds the body from the seven lists already written as JSON arrays; with
// a limit the server answers one page of at most that many records.
std::string sync_request_body(int64_t since, const std::string (&lists)[7], int64_t limit = 0);
// The whole reply body; the error is the decoder's message.
Result<SyncResponse, std::string> read_sync_response(std::string_view body);

}  // namespace pelvarix::sync
