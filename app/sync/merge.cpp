#include "app/sync/merge.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::sync {
namespace {

using Json = nlohmann::ordered_json;

Result<Json, std::string> parse_record(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return Err{std::string("Ung\u00FCltiger Datensatz beim Zusammenf\u00FChren")};
  return j;
}

// The time a conflict copy's title names, ordered as time goes.
struct CopyTime {
  int year, month, day, hour, minute;
  auto operator<=>(const CopyTime&) const = default;
};

struct CopySuffix {
  CopyTime when;
  size_t length;
};

// " (Konflikt vom DD.MM.YYYY, HH:MM)" at the end of the title, when it is one.
std::optional<CopySuffix> copy_suffix(std::string_view title) {
  constexpr std::string_view kHead = " (Konflikt vom ";
  constexpr size_t kLength = kHead.size() + std::string_view("DD.MM.YYYY, HH:MM)").size();
  if (title.size() < kLength) return std::nullopt;
  const std::string_view s = title.substr(title.size() - kLength);
  if (s.substr(0, kHead.size()) != kHead) return std::nullopt;
  const std::string_view t = s.substr(kHead.size());
  auto digits = [&](size_t at, size_t count) -> int {
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[2] != '.' || t[5] != '.' || t.substr(10, 2) != ", " || t[14] != ':' || t[17] != ')') return std::nullopt;
  const CopyTime when{digits(6, 4), digits(3, 2), digits(0, 2), digits(12, 2), digits(15, 2)};
  if (when.year < 0 || when.month < 1 || when.month > 12 || when.day < 1 || when.day > 31 || when.hour < 0 ||
      when.hour > 23 || when.minute < 0 || when.minute > 59) {
    return std::nullopt;
  }
  return CopySuffix{when, kLength};
}

Json field(const Json& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

// Tag lists are compared as sets.
bool same(const std::string& key, const Json& a, const Json& b) {
  if (key == "tagIds" && (a.is_array() || a.is_null()) && (b.is_array() || b.is_null())) {
    std::vector<Json> x;
    std::vector<Json> y;
    if (a.is_array()) x.assign(a.begin(), a.end());
    if (b.is_array()) y.assign(b.begin(), b.end());
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    x.erase(std::unique(x.begin(), x.end()), x.end());
    y.erase(std::unique(y.begin(), y.end()), y.end());
    return x == y;
  }
  return a == b;
}

// A tag list merged as a set: a tag on both sides stays, one on a single
// side stays when it was added there (not in the base) and goes when the
// other side removed it. The stored side's order first.
Json merged_tags(const Json& base, const Json& local, const Json& stored) {
  auto has = [](const Json& list, const Json& tag) {
    return list.is_array() && std::find(list.begin(), list.end(), tag) != list.end();
  };
  Json out = Json::array();
  auto take = [&](const Json& side, const Json& other) {
    if (!side.is_array()) return;
    for (const auto& tag : side) {
      if (has(out, tag)) continue;
      if (has(other, tag) || !has(base, tag)) out.push_back(tag);
    }
  };
  take(stored, local);
  take(local, stored);
  return out;
}

int64_t updated_at(const Json& record) {
  const Json v = field(record, "updatedAt");
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

bool deleted(const Json& record) {
  const Json v = field(record, "deleted");
  return v.is_boolean() && v.get<bool>();
}

std::string text_field(const Json& record, const char* key) {
  const Json v = field(record, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The losing side's text, with the notebook and tags of `home`; `local`:
// that side is this desk's.
LostText lost_text(const Json& side, const Json& home, bool local) {
  LostText out{text_field(side, "title"), text_field(side, "content"), updated_at(side), text_field(home, "notebookId"),
               {}, local};
  const Json tags = field(home, "tagIds");
  if (tags.is_array()) {
    for (const auto& t : tags) {
      if (t.is_string()) out.tag_ids.push_back(t.get<std::string>());
    }
  }
  return out;
}

// Keys the merge leaves alone: the identity, the times it sets itself, the
// revision, and a note's text (derived from its content).
bool merged_key(bool note, const std::string& key) {
  return key != "id" && key != "createdAt" && key != "updatedAt" && key != "rev" && !(note && key == "text");
}

}  // namespace

Result<Merged, std::string> merge_records(bool note, std::string_view base_text, std::string_view local_text,
                                          std::string_view stored_text,
                                          const std::unordered_set<std::string>& gone_tags) {
  Json base;
  if (!base_text.empty()) {
    PX_ASSIGN(base, parse_record(base_text));
  }
  PX_ASSIGN(Json local, parse_record(local_text));
  PX_ASSIGN(Json stored, parse_record(stored_text));
  stored.erase("rev");
  local.erase("rev");

  auto changed = [&](const Json& side, const std::string& key) {
    return base.is_null() || !same(key, field(side, key), field(base, key));
  };
  const bool local_later = updated_at(local) > updated_at(stored);

  Merged out;
  Json merged = stored;
  const bool local_gone = deleted(local);
  const bool stored_gone = deleted(stored);
  if (local_gone != stored_gone) {
    // The tombstone wins; a note's text changed on the other side is kept.
    const Json& live = local_gone ? stored : local;
    if (local_gone) {
      for (auto& [key, value] : merged.items()) {
        if (key != "id" && key != "createdAt" && local.contains(key)) value = local[key];
      }
    }
    if (note && (changed(live, "title") || changed(live, "content"))) out.lost = lost_text(live, live, !local_gone);
  } else if (!local_gone) {
    for (auto& [key, value] : merged.items()) {
      if (!merged_key(note, key)) continue;
      const Json mine = field(local, key);
      if (!changed(local, key)) continue;  // only the stored side changed it, or none
      if (key == "tagIds" && changed(stored, key)) {
        value = merged_tags(field(base, key), mine, value);
      } else if (!changed(stored, key) || local_later) {
        value = mine;  // only here, or here later
      }
    }
    if (note) {
      auto clash = [&](const char* key) {
        return changed(local, key) && changed(stored, key) && !same(key, field(local, key), field(stored, key));
      };
      if (clash("title") || clash("content")) {
        const Json& winner = local_later ? local : stored;
        const Json& loser = local_later ? stored : local;
        merged["title"] = field(winner, "title");
        merged["content"] = field(winner, "content");
        out.lost = lost_text(loser, merged, !local_later);
      }
    }
  }

  if (note && !gone_tags.empty()) {
    auto gone = [&](const Json& tag) { return tag.is_string() && gone_tags.count(tag.get<std::string>()) != 0; };
    auto it = merged.find("tagIds");
    if (it != merged.end() && it->is_array()) {
      Json kept = Json::array();
      for (const auto& tag : *it) {
        if (!gone(tag)) kept.push_back(tag);
      }
      *it = std::move(kept);
    }
    if (out.lost) std::erase_if(out.lost->tag_ids, [&](const std::string& t) { return gone_tags.count(t) != 0; });
  }

  out.stored = true;
  for (const auto& [key, value] : stored.items()) {
    if (key == "updatedAt" || (note && key == "text")) continue;
    if (!same(key, field(merged, key), value)) out.stored = false;
  }
  if (out.stored) {
    merged = stored;
  } else {
    merged["updatedAt"] = std::min(std::max(updated_at(local), updated_at(stored) + 1), kLastStamp);
  }
  out.record = merged.dump();
  return out;
}

Result<std::string, std::string> merge_base(std::string_view kept, const std::vector<std::string>& sent,
                                            std::string_view stored, bool created) {
  if (sent.empty()) return std::string(kept);
  Json out = Json::object();
  if (!kept.empty()) {
    PX_ASSIGN(out, parse_record(kept));
  }
  PX_ASSIGN(Json st, parse_record(stored));
  std::vector<Json> forms;
  for (const auto& text : sent) {
    PX_ASSIGN(Json form, parse_record(text));
    forms.push_back(std::move(form));
  }
  if (created) {
    // The server holds the record through one form sent, changed there
    // since or not: the one that agrees with it in the most fields, on a
    // tie the earliest (the server keeps the first push that reaches it and
    // answers the later ones as stale).
    size_t best = 0;
    int best_count = -1;
    for (size_t i = 0; i < forms.size(); ++i) {
      int count = 0;
      for (const auto& [key, value] : st.items()) {
        if (key != "rev" && key != "updatedAt" && same(key, field(forms[i], key), value)) ++count;
      }
      if (count > best_count || (count == best_count && updated_at(forms[i]) < updated_at(forms[best]))) {
        best = i;
        best_count = count;
      }
    }
    out = forms[best];
  }
  bool any = created;
  for (const auto& [key, value] : st.items()) {
    if (key == "rev") continue;
    for (const auto& form : forms) {
      auto it = form.find(key);
      if (it == form.end() || !same(key, *it, value)) continue;
      out[key] = *it;
      any = true;
      break;
    }
  }
  if (!any) return std::string(kept);
  return out.dump();
}

std::vector<std::string> wire_tag_ids(std::string_view record) {
  std::vector<std::string> out;
  const Json j = Json::parse(record, nullptr, false);
  if (!j.is_object()) return out;
  const Json tags = field(j, "tagIds");
  if (!tags.is_array()) return out;
  for (const auto& t : tags) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

std::string conflict_title(std::string_view title, int64_t updated_at_ms) {
  const std::time_t seconds = static_cast<std::time_t>(updated_at_ms / 1000 - (updated_at_ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  CopyTime newest{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
  // A copy of a copy keeps one suffix, the newest.
  while (auto old = copy_suffix(title)) {
    newest = std::max(newest, old->when);
    title.remove_suffix(old->length);
  }
  char when[64];
  std::snprintf(when, sizeof when, " (Konflikt vom %02d.%02d.%04d, %02d:%02d)", newest.day, newest.month,
                newest.year, newest.hour, newest.minute);
  // A long title is cut before the time, so that the copy's whole title
  // stays within the longest one a note keeps.
  title = title.substr(0, code_point_prefix(title, kMaxTitleChars - code_point_count(when)));
  return shown_title(title) + when;
}

}  // namespace pelvarix::sync
