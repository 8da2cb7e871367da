/*
 * Mirrors each note's "note:" mentions into note_links: link_keys() cuts and dedups them, and
 * write_note_links() swaps a note's old rows for the new keys.
 */
#include "core/store/links.h"

#include <algorithm>

namespace pelvarix {

std::vector<std::string> link_keys(std::string_view content) {
  constexpr std::string_view kMark = "note:";
  std::vector<std::string> keys;
  // The search resumes one byte past each mark, so every mention counts; a key takes up to
  // kLinkKeyBytes after it, including text past a shorter id.
  for (size_t at = content.find(kMark); at != std::string_view::npos; at = content.find(kMark, at + 1)) {
    keys.emplace_back(content.substr(at + kMark.size(), kLinkKeyBytes));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

StoreStatus remove_note_links(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM note_links WHERE source_id = ?1"));
  del.bind(1, note_id);
  return del.run();
}

StoreStatus write_note_links(Store& store, const std::string& note_id, std::string_view content, bool deleted) {
  // Removing first leaves a deleted note, or one without mentions, with no rows.
  PX_TRY(remove_note_links(store, note_id));
  if (deleted) return {};
  const std::vector<std::string> keys = link_keys(content);
  if (keys.empty()) return {};
  PX_ASSIGN(auto ins, store.conn().prepare("INSERT INTO note_links(source_id, target) VALUES (?1, ?2)"));
  for (const auto& key : keys) {
    ins.reset();
    ins.bind(1, note_id).bind_blob(2, key);
    PX_TRY(ins.run());
  }
  return {};
}

}  // namespace pelvarix
