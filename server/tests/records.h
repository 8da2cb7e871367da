// Sample records in wire form for the server tests.
#pragma once

#include <string>

#include "core/json/value.h"
#include "core/json/write.h"

namespace pelvarix::server::testing {

inline std::string changes(const std::string& kind, const std::string& items) {
  const char* kinds[] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};
  std::string out = "{";
  for (int i = 0; i < 7; ++i) {
    if (i) out += ",";
    out += "\"" + std::string(kinds[i]) + "\":[" + (kind == kinds[i] ? items : "") + "]";
  }
  return out + "}";
}
// `cs` (from changes()) with `items` as the list of `kind`.
inline std::string with(std::string cs, const char* kind, const std::string& items) {
  const std::string key = std::string("\"") + kind + "\":[]";
  cs.replace(cs.find(key), key.size(), std::string("\"") + kind + "\":[" + items + "]");
  return cs;
}
inline std::string sync_body(long long since, const std::string& changes_json) {
  return "{\"since\":" + std::to_string(since) + ",\"changes\":" + changes_json + "}";
}
inline std::string empty_changes() { return changes("", ""); }

inline std::string note_json(const std::string& id, long long updated, const std::string& title = "T",
                             const std::string& notebook = "nb1") {
  return "{\"id\":\"" + id + "\",\"notebookId\":\"" + notebook + "\",\"title\":\"" + title +
         "\",\"content\":\"<p>x</p>\",\"text\":\"x\",\"tagIds\":[],\"pinned\":false,\"reminderAt\":null,"
         "\"reminderDone\":false,\"trashedAt\":null,\"sourceUrl\":null,\"shareToken\":null,\"createdAt\":1,"
         "\"updatedAt\":" +
         std::to_string(updated) + ",\"deleted\":false}";
}
inline std::string attachment_json(const std::string& id, long long updated, bool deleted = false,
                                   const std::string& note = "n1") {
  return "{\"id\":\"" + id + "\",\"noteId\":\"" + note +
         "\",\"name\":\"a.png\",\"mime\":\"image/png\",\"size\":3,\"hash\":\"h\",\"recognition\":null,"
         "\"annotations\":null,\"createdAt\":1,\"updatedAt\":" +
         std::to_string(updated) + ",\"deleted\":" + (deleted ? "true" : "false") + "}";
}
inline std::string notebook_json(const std::string& id, long long updated, const std::string& space = "null",
                                 bool is_default = false) {
  return "{\"id\":\"" + id + "\",\"name\":\"N\",\"stackId\":null,\"isDefault\":" + (is_default ? "true" : "false") +
         ",\"spaceId\":" + space + ",\"createdAt\":1,\"updatedAt\":" + std::to_string(updated) + ",\"deleted\":false}";
}

// One record of every kind, in canonical form, and a change set holding them.
inline const char* const kCanonical[7] = {
    R"({"id":"s1","name":"Stapel","createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"nb1","name":"Notizbuch","stackId":"s1","isDefault":true,"spaceId":null,"createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"t1","name":"Etikett","parentId":null,"createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"n1","notebookId":"nb1","title":"Titel","content":"<p>ä</p>","text":"ä","tagIds":["t1"],"pinned":true,"reminderAt":5,"reminderDone":false,"trashedAt":null,"sourceUrl":"https://x.de","shareToken":null,"createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"a1","noteId":"n1","name":"bild.png","mime":"image/png","size":3,"hash":"abc","recognition":null,"annotations":"[]","createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"tp1","name":"Vorlage","content":"<p>v</p>","builtin":false,"createdAt":1,"updatedAt":2,"deleted":false})",
    R"({"id":"ss1","name":"Suche","query":"tag:x","createdAt":1,"updatedAt":2,"deleted":false})",
};
inline std::string all_kinds() {
  const char* kinds[] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};
  std::string out = "{";
  for (int i = 0; i < 7; ++i) {
    if (i) out += ",";
    out += "\"" + std::string(kinds[i]) + "\":[" + kCanonical[i] + "]";
  }
  return out + "}";
}

}  // namespace pelvarix::server::testing
