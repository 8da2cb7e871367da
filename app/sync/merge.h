// The three-way merge of a record changed here and elsewhere since the
// revision this desk last saw: field by field against that base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/util/result.h"

namespace pelvarix::sync {

// The title and content a note lost to the other side, kept as a copy in
// the notebook and with the tags given: the merged note's, or for a note
// deleted against a change, the changed side's.
struct LostText {
  std::string title;
  std::string content;
  int64_t updated_at = 0;
  std::string notebook_id;
  std::vector<std::string> tag_ids;
  // The text is this desk's: the other side's stays in the note, or the
  // other side deleted it.
  bool local = false;
};

struct Merged {
  // The merged record in wire form, without a revision.
  std::string record;
  // True when it is the stored record in every field; it then is exactly
  // the stored record.
  bool stored = false;
  // Notes only: the text of the side that lost, when both sides changed it.
  std::optional<LostText> lost;
};

// Merges `local` and `stored` (wire forms of one record) against `base`,
// the record as both last agreed on; an empty base counts every field as
// changed on both sides. A field changed on one side takes that side's
// value, one changed on both the value of the later updatedAt (the stored
// on a tie). A tombstone wins over a change. `note` turns on what only
// notes have: when both changed the title or the content to different
// texts, or one side deleted the note the other changed, the losing text
// is answered in `lost`. A note's merged tags and its copy's never hold a
// tag of `gone_tags` (tags deleted on either side), whichever side has it.
Result<Merged, std::string> merge_records(bool note, std::string_view base, std::string_view local,
                                          std::string_view stored,
                                          const std::unordered_set<std::string>& gone_tags = {});

// The tag ids of a note in wire form; none for a record that is not one.
std::vector<std::string> wire_tag_ids(std::string_view record);

// The base to merge `stored` against: `kept` (the record as last agreed
// on; empty for none), except that a field whose stored value is the one
// a form in `sent` holds (pushes whose reply never came) is based on that
// value, since the server took it from this desk. For a record `created`
// here and never confirmed by the server, which can hold it only through
// one of those forms, that form is the base of every other field too, so
// a field changed elsewhere since is no change of this desk's. Empty when
// there is neither.
Result<std::string, std::string> merge_base(std::string_view kept, const std::vector<std::string>& sent,
                                            std::string_view stored, bool created);

// "<title> (Konflikt vom DD.MM.YYYY, HH:MM)" in local time, at most
// kMaxTitleChars long (a longer title is cut before the time); "Ohne Titel"
// for a title that shows nothing.
std::string conflict_title(std::string_view title, int64_t updated_at_ms);

}  // namespace pelvarix::sync
