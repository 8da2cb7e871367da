/*
 * Encodes sync requests and decodes sync replies for the seven record lists, always in the order
 * of kListKeys. Requests are assembled from lists already serialized as JSON, so callers can batch
 * them as text. A reply is either an object with named fields or a positional array of three.
 * decode_sync_response reads rev, changes and missingBlobs, plus the optional more, stale and
 * accepted, and alongside each typed list it collects every record's "rev" by position.
 * read_sync_response wraps any decoding failure in the unreadable-reply text.
 */
#include "app/sync/wire.h"

#include "app/sync/http.h"
#include "core/json/records.h"

namespace pelvarix::sync {
namespace {

// This order fixes the positions in array-form changes, the indexes into ChangeRevs and into the
// accepted maps, and the key order of request bodies.
constexpr const char* kListKeys[7] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates",
                                      "savedSearches"};

// Index 6, and any larger value, reads saved searches; read_changes passes only 0 to 6.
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
  // Shorter arrays are accepted and leave the later lists empty; only more than seven lists fail.
  if (v.items.size() > 7) return Err{std::string("invalid length ") + std::to_string(v.items.size()) +
                                     ", expected struct ChangeSet with 7 elements"};
  ChangeSet cs;
  for (size_t i = 0; i < v.items.size(); ++i) PX_TRY(read_list_into(cs, i, v.items[i]));
  return cs;
}

// The list index of a ChangeSet key; 7 for none.
size_t list_index(std::string_view key) {
  for (size_t i = 0; i < 7; ++i) {
    if (key == kListKeys[i]) return i;
  }
  return 7;
}

// The "rev" of every record in the lists, next to what read_changes read.
Result<void, std::string> read_revs(const json::Value& v, const ChangeSet& cs, ChangeRevs& out) {
  const size_t sizes[7] = {cs.stacks.size(),      cs.notebooks.size(), cs.tags.size(),          cs.notes.size(),
                           cs.attachments.size(), cs.templates.size(), cs.saved_searches.size()};
  // Each rev list gets one zero per record read, so a record without "rev" keeps 0 and the indexes
  // line up with the ChangeSet.
  for (size_t i = 0; i < 7; ++i) out[i].assign(sizes[i], 0);
  auto one = [&](size_t index, const json::Value& list) -> Result<void, std::string> {
    // Unknown keys (index 7) and non-array lists are skipped, and their revs stay zero.
    if (index >= 7 || !list.is_array()) return {};
    // Items beyond those read_changes kept are ignored, so out never grows.
    for (size_t k = 0; k < list.items.size() && k < out[index].size(); ++k) {
      const json::Value* rev = list.items[k].is_object() ? list.items[k].find("rev") : nullptr;
      if (rev == nullptr) continue;
      PX_ASSIGN(out[index][k], json::read_i64(*rev));
    }
    return {};
  };
  if (v.is_array()) {
    for (size_t i = 0; i < v.items.size(); ++i) PX_TRY(one(i, v.items[i]));
  } else if (v.is_object()) {
    for (const auto& [key, list] : v.members) PX_TRY(one(list_index(key), list));
  }
  return {};
}

// {"notes": {"<id>": rev}, ...}
Result<void, std::string> read_accepted(const json::Value& v, std::unordered_map<std::string, int64_t> (&out)[7]) {
  // An entry under an unknown key must still be a map, because the type check comes before the key
  // is skipped. A repeated id keeps the last rev read.
  if (!v.is_object()) return Err{json::invalid_type(v, "a map")};
  for (const auto& [key, ids] : v.members) {
    const size_t index = list_index(key);
    if (!ids.is_object()) return Err{json::invalid_type(ids, "a map")};
    if (index >= 7) continue;
    for (const auto& [id, rev] : ids.members) {
      PX_ASSIGN(out[index][id], json::read_i64(rev));
    }
  }
  return {};
}

}  // namespace

std::string sync_request_body(int64_t since, const std::string (&lists)[7], int64_t limit, bool merge) {
  size_t size = 64;
  // Reserves the lists' size plus 20 bytes each for key and punctuation, and 64 for the rest.
  for (const auto& l : lists) size += l.size() + 20;
  std::string out;
  out.reserve(size);
  {
    json::ObjectWriter body(out);
    body.field("since", since);
    {
      // The inner scope ends the changes object before the outer fields are written into the same
      // string.
      json::ObjectWriter changes(body.raw("changes"));
      for (size_t i = 0; i < 7; ++i) {
        // Lists are copied in verbatim as JSON; an empty string becomes "[]" so the body stays
        // valid.
        changes.raw(kListKeys[i]) += lists[i].empty() ? std::string_view("[]") : std::string_view(lists[i]);
      }
    }
    if (merge) body.field("merge", true);
    // "merge" appears only when true and "limit" only when positive; zero or a negative limit
    // leaves the field out.
    if (limit > 0) body.field("limit", limit);
  }
  return out;
}

std::string with_base_rev(const std::string& record, int64_t base_rev) {
  std::string out;
  out.reserve(record.size() + 24);
  // The record's own object gets baseRev as one more field.
  json::ObjectWriter(out, record).field("baseRev", base_rev);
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
  const json::Value* stale = nullptr;
  const json::Value* accepted = nullptr;
  // The array form carries only rev, changes and missingBlobs; more, stale and accepted keep their
  // defaults.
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
                                 : key == "stale"        ? &stale
                                 : key == "accepted"     ? &accepted
                                                         : nullptr;
      if (slot == nullptr) continue;
      // Other keys are ignored, but a repeated known key fails rather than letting one value win.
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
  // The revs come from the same raw value, so they follow its form, array or object.
  PX_TRY(read_revs(*changes, out.changes, out.revs));
  PX_ASSIGN(out.missing_blobs, json::read_string_list(*missing));
  if (more != nullptr) {
    // Only a JSON boolean is accepted; a number or string fails.
    if (more->kind != json::Value::Kind::Bool) return Err{json::invalid_type(*more, "a boolean")};
    out.more = more->b;
  }
  if (stale != nullptr) {
    PX_ASSIGN(out.stale, read_changes(*stale));
    PX_TRY(read_revs(*stale, out.stale, out.stale_revs));
  } else {
    // Without stale, read_revs still sizes stale_revs to the seven empty stale lists.
    PX_TRY(read_revs(json::Value(), out.stale, out.stale_revs));
  }
  if (accepted != nullptr) PX_TRY(read_accepted(*accepted, out.accepted));
  return out;
}

}  // namespace

Result<SyncResponse, std::string> read_sync_response(std::string_view body) {
  auto decoded = decode_sync_response(body);
  // The failure text carries both the body and the decoder's message.
  if (!decoded.ok()) return Err{unreadable_reply_text(body, decoded.error())};
  return decoded;
}

}  // namespace pelvarix::sync
