/*
 * Opens the note store and builds the application state from it. A full-text rebuild is reported
 * as progress events, the store is seeded, and the writes that tag changes left held run only once
 * the state exists. Opening and seeding failures become a user-facing reason through
 * store_open_reason, and store_failed_text wraps that reason with the data folder.
 */
#include "app/platform/store_start.h"

#include <utility>

#include "app/state/held_writes.h"
#include "core/json/write.h"
#include "core/store/seed.h"
#include "core/store/store.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::platform {

// (3, 10, false) gives {"done":3,"total":10,"ready":false}, with the fields in this order.
std::string store_progress_json(int64_t done, int64_t total, bool ready) {
  std::string out;
  json::ObjectWriter(out).field("done", done).field("total", total).field("ready", ready);
  return out;
}

Result<std::unique_ptr<state::AppState>, std::string> open_app_state(
    const std::filesystem::path& dir, state::ShellPort& shell, const std::atomic<bool>& stop,
    std::unique_ptr<state::SecretStore> secrets, int64_t batch_notes) {
  bool rebuilt = false;
  int64_t last_total = 0;
  OpenOptions options;
  options.rebuild_batch_notes = batch_notes;
  // What a change of tags left held is written in batches once the store is open.
  options.held_later = true;
  // Called per rebuild batch. It records that a rebuild ran and its total, sends a not-ready
  // event, and returns false once stop is set, asking the store to stop.
  options.rebuild_progress = [&](int64_t done, int64_t total) {
    rebuilt = true;
    last_total = total;
    shell.emit(kStoreProgressEvent, store_progress_json(done, total, false));
    return !stop.load();
  };
  auto opened = Store::open(dir, options);
  if (!opened.ok()) return Err{store_open_reason(opened.error())};
  Store store = std::move(opened).value();
  if (auto seeded = seed_if_needed(store); !seeded.ok()) return Err{store_open_reason(seeded.error())};
  auto state = std::make_unique<state::AppState>(std::move(store), std::move(secrets));
  // The closing ready event, with done equal to total, is sent only after a rebuild and only once
  // the state exists.
  if (rebuilt) shell.emit(kStoreProgressEvent, store_progress_json(last_total, last_total, true));
  // Runs after the state is built, since held_later deferred these writes.
  state::write_held_later(*state, shell);
  return state;
}

std::string store_open_reason(const StoreError& error) {
  // The system's words are already German.
  if (error.kind() == StoreError::Kind::Io) return error.detail();
  // Kinds other than Io and Db answer their own text; only Db details are translated below.
  if (error.kind() != StoreError::Kind::Db) return error.text();
  const std::string& detail = error.detail();
  if (detail == kNewerStoreText) {
    return std::string(kNewerStoreText) + ". Bitte Pelvarix in der neueren Version starten.";
  }
  // The messages of SQLite's result codes.
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"file is not a database",
       "Die Datei tarvellon.db im Datenordner ist keine Datenbank von Pelvarix oder ist besch\u00E4digt."},
      {"database disk image is malformed", "Die Datenbank ist besch\u00E4digt."},
      {"unable to open database file",
       "Die Datenbank l\u00E4sst sich nicht \u00F6ffnen oder anlegen. Bitte die Berechtigungen des Datenordners "
       "pr\u00FCfen."},
      {"attempt to write a readonly database",
       "Der Datenordner ist schreibgesch\u00FCtzt. Bitte die Berechtigungen pr\u00FCfen."},
      {"access permission denied", "Zugriff verweigert. Bitte die Berechtigungen des Datenordners pr\u00FCfen."},
      {"database or disk is full", "Auf dem Datentr\u00E4ger ist kein Platz mehr frei."},
      {"disk I/O error", "Der Datentr\u00E4ger meldet einen Lese- oder Schreibfehler."},
      {"database is locked", "Die Datenbank wird von einem anderen Programm gesperrt."},
  };
  for (const auto& [message, german] : kKnown) {
    // rfind at 0 is a prefix test, so a message followed by more text still matches. The German
    // text then carries the original detail in parentheses, and unknown details fall back to
    // text().
    if (detail.rfind(message, 0) == 0) return std::string(german) + " (" + detail + ")";
  }
  return error.text();
}

std::string store_failed_text(const std::filesystem::path& dir, std::string_view reason) {
  // The path goes through utf8_lossy, so a non-UTF-8 folder name can still be shown.
  return "Die Notizen k\u00F6nnen nicht ge\u00F6ffnet werden.\n\n" + std::string(reason) +
         "\n\nDatenordner: " + utf8_lossy(dir.native());
}

}  // namespace pelvarix::platform
