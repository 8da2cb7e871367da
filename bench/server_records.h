// Records the server benches store: numbered ids, notebooks and note words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pelvarix::bench {

inline std::string numbered(const char* prefix, int64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s-%08lld", prefix, static_cast<long long>(i));
  return buf;
}

// `space` is JSON: null, or the space id in quotes.
inline std::string notebook_json(const std::string& id, const std::string& space = "null") {
  return "{\"id\":\"" + id + "\",\"name\":\"Projekt\",\"stackId\":null,\"isDefault\":false,\"spaceId\":" + space +
         ",\"createdAt\":1,\"updatedAt\":2,\"deleted\":false}";
}

// About 800 characters of words, different for each note.
inline std::string words(int64_t seed) {
  static const char* const kWords[] = {"Angebot", "Besprechung", "Kunde",  "Termin",  "Rechnung", "Projekt",
                                       "Entwurf", "Freitag",     "Lager",  "Muster",  "Planung",  "Reise",
                                       "Sitzung", "Vertrag",     "Zahlen", "Bericht", "und",      "für",
                                       "mit",     "bis",         "noch",   "heute",   "morgen",   "dann"};
  std::string out;
  uint64_t x = static_cast<uint64_t>(seed) * 2654435761u + 1;
  while (out.size() < 800) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    out += kWords[(x >> 33) % (sizeof kWords / sizeof kWords[0])];
    out += ' ';
  }
  return out;
}

}  // namespace pelvarix::bench
