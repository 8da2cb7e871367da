#include "app/mail/import.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "app/commands/mail_settings.h"
#include "app/mail/fetch.h"
#include "core/html/html.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"

namespace pelvarix::mail {
namespace {

constexpr size_t kSubjectsNamed = 5;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::optional<std::string> notebook_for(Store& store, const ParsedMail& mail, const std::optional<std::string>& fallback) {
  if (mail.notebook_name) {
    const std::string wanted = unicode_lower(*mail.notebook_name);
    auto notebooks = list_notebooks(store);
    if (notebooks.ok()) {
      for (const Notebook& nb : notebooks.value()) {
        if (unicode_lower(nb.name) == wanted) return nb.id;
      }
    }
  }
  return fallback;
}

std::string subject_for_report(std::string_view raw) {
  std::string s = mail_subject(raw);
  return s.empty() ? "(ohne Betreff)" : s;
}

// The session's side of one check: chooses the batch and stores the notes.
class Importer final : public MailboxVisitor {
 public:
  Importer(commands::AppState& state, const MailSettings& settings) : state_(state), settings_(settings) {}

  std::vector<uint32_t> choose(uint32_t uid_validity, const std::vector<uint32_t>& unseen) override {
    commands::MailCheckMemory& memory = state_.mail_check_memory();
    const std::string mailbox = std::string(trim_ws(settings_.host)) + "\n" + std::to_string(settings_.port) + "\n" +
                                std::string(trim_ws(settings_.user)) + "\n" + std::string(trim_ws(settings_.folder)) +
                                "\n" + std::to_string(uid_validity);
    if (memory.mailbox != mailbox) {
      memory.mailbox = mailbox;
      memory.failed.clear();
    }
    // Messages seen or removed elsewhere are no longer reported.
    const std::set<uint32_t> still(unseen.begin(), unseen.end());
    std::erase_if(memory.failed, [&](const auto& entry) { return !still.count(entry.first); });
    std::vector<uint32_t> avoid;
    for (const auto& entry : memory.failed) avoid.push_back(entry.first);
    return choose_batch(unseen, avoid);
  }

  std::vector<uint32_t> handle(std::vector<RawMail> mails, const std::vector<uint32_t>& missing) override {
    commands::MailCheckMemory& memory = state_.mail_check_memory();
    for (uint32_t uid : missing) memory.failed[uid] = "(nicht abrufbar)";
    std::vector<uint32_t> stored;
    // Parsed before the store lock is taken, so commands wait only for the writes.
    std::vector<std::optional<ParsedMail>> parsed;
    for (const RawMail& m : mails) parsed.push_back(mail_to_note_html(m.bytes));
    auto guard = state_.lock();
    for (size_t i = 0; i < mails.size(); ++i) {
      const RawMail& m = mails[i];
      bool ok = false;
      if (parsed[i]) ok = store_mail_note(guard.store(), *parsed[i], settings_.notebook_id).ok();
      if (ok) {
        stored.push_back(m.uid);
        memory.failed.erase(m.uid);
        ++made_;
      } else {
        memory.failed[m.uid] = subject_for_report(m.bytes);
      }
    }
    return stored;
  }

  int64_t made() const { return made_; }

 private:
  commands::AppState& state_;
  const MailSettings& settings_;
  int64_t made_ = 0;
};

}  // namespace

std::string not_imported_text(const std::vector<std::string>& subjects) {
  if (subjects.empty()) return {};
  std::string out = subjects.size() == 1 ? "E-Mail nicht als Notiz übernommen: "
                                         : std::to_string(subjects.size()) + " E-Mails nicht als Notizen übernommen: ";
  for (size_t i = 0; i < subjects.size() && i < kSubjectsNamed; ++i) {
    if (i) out += ", ";
    out += "„" + subjects[i] + "“";
  }
  if (subjects.size() > kSubjectsNamed) out += " und " + std::to_string(subjects.size() - kSubjectsNamed) + " weitere";
  return out;
}

StoreStatus store_mail_note(Store& store, const ParsedMail& mail, const std::optional<std::string>& notebook_id) {
  std::vector<std::string> tag_ids;
  for (const std::string& name : mail.tag_names) {
    PX_ASSIGN(Tag tag, create_tag(store, name));
    tag_ids.push_back(tag.id);
  }
  std::string content = mail.body_html;
  if (mail.sender) content = "<p><em>Per E-Mail von " + escape_html(*mail.sender) + "</em></p>" + content;

  NewNote draft;
  draft.title = mail.note_title;
  draft.tag_ids = std::move(tag_ids);
  draft.notebook_id = notebook_for(store, mail, notebook_id);
  draft.reminder_at = mail.reminder_at;
  PX_ASSIGN(Note note, create_note(store, draft));

  // A message that does not become a whole note leaves no half of one: it
  // stays unseen and is tried again.
  const auto undo = [&](StoreError e) -> StoreStatus {
    (void)delete_note_forever(store, note.id);
    return Err{std::move(e)};
  };
  std::string appendix;
  for (const MailAttachment& file : mail.files) {
    auto stored = add_attachment(store, note.id, file.file_name, file.mime_type, file.bytes);
    if (!stored.ok()) return undo(std::move(stored).error());
    const std::string& id = stored->id;
    if (file.content_id && content.find("cid:" + *file.content_id) != std::string::npos) {
      content = replace_all(std::move(content), "src=\"cid:" + *file.content_id + "\"",
                            "src=\"att:" + id + "\" data-attachment-id=\"" + id + "\"");
    } else if (file.mime_type.rfind("image/", 0) == 0) {
      appendix += "<img src=\"att:" + id + "\" data-attachment-id=\"" + id + "\" alt=\"" + escape_html(file.file_name) + "\">";
    } else {
      appendix += "<p><a href=\"att:" + id + "\" data-attachment-id=\"" + id + "\" data-type=\"attachment\">📎 " +
                  escape_html(file.file_name) + "</a></p>";
    }
  }
  NotePatch patch;
  patch.content = content + appendix;
  auto updated = update_note(store, note.id, patch);
  if (!updated.ok()) return undo(std::move(updated).error());
  return {};
}

CheckOutcome import_mail(commands::AppState& state, const MailConnector& connector) {
  std::lock_guard one_check(state.mail_check_lock());
  CheckOutcome outcome;

  // The password comes from the secret store for this connection only.
  MailSettings settings = commands::load_mail_settings(state);
  Importer importer(state, settings);
  auto fetched = fetch_unseen_mail(settings, connector, importer);
  OPENSSL_cleanse(settings.password.data(), settings.password.size());
  settings.password.clear();
  outcome.made = importer.made();

  std::vector<std::string> failed;
  for (const auto& entry : state.mail_check_memory().failed) failed.push_back(entry.second);
  const int64_t checked_at = now_ms();
  auto written = state.with_store([&](Store& store) {
    MailSettings current = pelvarix::load_mail_settings(store);
    current.last_check_at = checked_at;
    if (!fetched.ok()) current.last_error = fetched.error();
    else if (!failed.empty()) current.last_error = not_imported_text(failed);
    else current.last_error.reset();
    return store_mail_settings(store, current);
  });
  if (!fetched.ok()) outcome.error = std::move(fetched).error();
  if (!written.ok()) outcome.error = written.error().text();
  return outcome;
}

Result<int64_t, std::string> check_mail(commands::AppState& state, commands::ShellPort* shell,
                                        const MailConnector& connector) {
  CheckOutcome outcome = import_mail(state, connector);
  if (outcome.made > 0 && shell) {
    try {
      shell->emit("data-changed", "null");
    } catch (...) {
      // Nobody to tell.
    }
  }
  if (outcome.error) return Err{std::move(*outcome.error)};
  return outcome.made;
}

}  // namespace pelvarix::mail
