#include "app/sync/wire.h"

#include "app/sync/http.h"
#include "core/json/records.h"

namespace pelvarix::sync {
namespace {

constexpr const char* kListKeys[7] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates",
                                      "savedSearches"};

Result<void, std::string> read_list_into(ChangeSet& cs, size_t index, const json::Value& v) {
  auto take = [&](auto& dst, auto reader) -> Result<void, std::string> {
    auto r = json::read_list(v, reader);
    if (!r.ok()) return Err{std::move(r).error()};
    dst = std::move(r).value();
    return {};
  };
  switch (index) {
    case 0: return take(cs.stacks, &json::read_stack);
    case 1: return take(cs.notebooks, &json::read_notebook);
    case 2: return take(cs.tags, &json::read_tag);
    case 3: return take(cs.notes, &json::read_note);
    case 4: return take(cs.attachments, &json::read_attachment);
    case 5: return take(cs.templates, &json::read_template);
    default: return take(cs.saved_searches, &json::read_saved_search);
  }
}

Result<ChangeSet, std::string> read_changes(const json::Value& v) {
  if (!v.is_array()) return json::read_change_set(v);
  if (v.items.size() > 7) return Err{std::string("invalid length ") + std::to_string(v.items.size()) +
                                     ", expected struct ChangeSet with 7 elements"};
  ChangeSet cs;
  for (size_t i = 0; i < v.items.size(); ++i) PX_TRY(read_list_into(cs, i, v.items[i]));
  return cs;
}

}  // namespace

std::string sync_request_body(int64_t since, const std::string (&lists)[7], int64_t limit) {
  size_t size = 64;
  for (const auto& l : lists) size += l.size() + 20;
  std::string out;
  out.reserve(size);
  out += "{\"since\":";
  out += std::to_string(since);
  out += ",\"changes\":{";
  for (size_t i = 0; i < 7; ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    out += kListKeys[i];
    out += "\":";
    out += lists[i].empty() ? std::string("[]") : lists[i];
  }
  out += "}";
  if (limit > 0) {
    out += ",\"limit\":";
    out += std::to_string(limit);
  }
  out += "}";
  return out;
}

std::string sync_request_body(int64_t since, const ChangeSet& changes) {
  const std::string lists[7] = {json::to_json(changes.stacks),      json::to_json(changes.notebooks),
                                json::to_json(changes.tags),        json::to_json(changes.notes),
                                json::to_json(changes.attachments), json::to_json(changes.templates),
                                json::to_json(changes.saved_searches)};
  return sync_request_body(since, lists);
}

namespace {

Result<SyncResponse, std::string> decode_sync_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return Err{std::move(parsed).error()};
  const json::Value& v = *parsed;
  const json::Value* rev = nullptr;
  const json::Value* changes = nullptr;
  const json::Value* missing = nullptr;
  const json::Value* more = nullptr;
  if (v.is_array()) {
    if (v.items.size() != 3) return Err{"invalid length " + std::to_string(v.items.size()) +
                                        ", expected struct SyncResponse with 3 elements"};
    rev = &v.items[0];
    changes = &v.items[1];
    missing = &v.items[2];
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.members) {
      const json::Value** slot = key == "rev"            ? &rev
                                 : key == "changes"      ? &changes
                                 : key == "missingBlobs" ? &missing
                                 : key == "more"         ? &more
                                                         : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return Err{"duplicate field `" + key + "`"};
      *slot = &value;
    }
    if (rev == nullptr) return Err{std::string("missing field `rev`")};
    if (changes == nullptr) return Err{std::string("missing field `changes`")};
    if (missing == nullptr) return Err{std::string("missing field `missingBlobs`")};
  } else {
    return Err{json::invalid_type(v, "struct SyncResponse")};
  }
  SyncResponse out;
  PX_ASSIGN(out.rev, json::read_i64(*rev));
  PX_ASSIGN(out.changes, read_changes(*changes));
  PX_ASSIGN(out.missing_blobs, json::read_string_list(*missing));
  if (more != nullptr) {
    if (more->kind != json::Value::Kind::Bool) return Err{json::invalid_type(*more, "a boolean")};
    out.more = more->b;
  }
  return out;
}

}  // namespace

Result<SyncResponse, std::string> read_sync_response(std::string_view body) {
  auto decoded = decode_sync_response(body);
  if (!decoded.ok()) return Err{unreadable_reply_text(decoded.error())};
  return decoded;
}

}  // namespace pelvarix::sync
