#include "app/mail/import.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "app/mail/fetch.h"
#include "app/state/mail_settings.h"
#include "core/html/html.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/mail_records.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/number_text.h"
#include "core/util/unicode.h"

namespace pelvarix::mail {
namespace {

constexpr size_t kSubjectsNamed = 5;

// Why a message whose note would be larger than a note may be was left out.
std::string note_too_large_reason(size_t bytes) {
  return "zu groß als Notiz: " + size_text(bytes) + ", höchstens " + std::to_string(kMaxNoteContentBytes >> 20) +
         " MB";
}

// The line in front of the note's text naming the sender, if any.
std::string sender_line(const ParsedMail& mail) {
  return mail.sender ? "<p><em>Per E-Mail von " + escape_html(*mail.sender) + "</em></p>" : std::string();
}

// Every `from` replaced by `to`, left to right, in one pass over `s`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; !from.empty() && (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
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

// The account as the store's record of imported messages names it: the
// user and the host, which cannot hold an "@".
std::string account_of(const MailSettings& settings) {
  std::string host(trim_ws(settings.host));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(trim_ws(settings.user)) + "@" + host;
}

std::string folder_of(const MailSettings& settings) {
  std::string folder(trim_ws(settings.folder));
  return folder.empty() ? std::string("INBOX") : folder;
}

// The messages that could not be read, as a report names them, kept in the
// store until the page has been given a report that named them (or they
// are seen, removed or read after all), so that neither a later check nor a
// restart drops them unseen. One line for the mailbox, then one line per
// message: its UID, its state, its name and the reason, separated by tabs,
// each escaped.
constexpr std::string_view kUnreadableNamesKey = "mail_unreadable_names";

struct UnreadableName {
  enum class State { New, Reported, Shown };
  std::string name;
  std::string reason;
  // Reported: named in the lastError stored now; Shown: the page was given
  // a lastError that named it.
  State state = State::New;
  bool operator==(const UnreadableName&) const = default;
};

struct UnreadableNames {
  std::string mailbox;
  std::map<uint32_t, UnreadableName> by_uid;
  bool operator==(const UnreadableNames&) const = default;
};

void escape_field(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      fields.back().push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

constexpr std::string_view kStates = "nrs";

// What is kept; nothing for an unreadable or missing text.
UnreadableNames load_unreadable_names(Store& store) {
  UnreadableNames names;
  auto text = store.meta_get(kUnreadableNamesKey);
  if (!text.ok() || !text.value()) return names;
  const std::string_view all = *text.value();
  size_t pos = 0;
  for (bool first = true; pos < all.size(); first = false) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::vector<std::string> f = split_fields(all.substr(pos, end - pos));
    pos = end + 1;
    if (first) {
      names.mailbox = f[0];
      continue;
    }
    if (f.size() != 4 || f[1].size() != 1 || kStates.find(f[1][0]) == std::string_view::npos) continue;
    char* stop = nullptr;
    const unsigned long uid = std::strtoul(f[0].c_str(), &stop, 10);
    if (f[0].empty() || *stop != '\0' || uid > UINT32_MAX) continue;
    names.by_uid[static_cast<uint32_t>(uid)] =
        UnreadableName{f[2], f[3], static_cast<UnreadableName::State>(kStates.find(f[1][0]))};
  }
  return names;
}

StoreStatus store_unreadable_names(Store& store, const UnreadableNames& names) {
  if (names.by_uid.empty()) return store.meta_delete(kUnreadableNamesKey);
  std::string text;
  escape_field(text, names.mailbox);
  for (const auto& [uid, n] : names.by_uid) {
    text += "\n" + std::to_string(uid) + "\t" + kStates[static_cast<size_t>(n.state)] + "\t";
    escape_field(text, n.name);
    text += "\t";
    escape_field(text, n.reason);
  }
  return store.meta_set(kUnreadableNamesKey, text);
}

// The session's side of one check: chooses the batch and stores each
// message as a note with its record.
class Importer final : public MailboxVisitor {
 public:
  Importer(state::AppState& state, const MailSettings& settings)
      : state_(state), settings_(settings), account_(account_of(settings)), folder_(folder_of(settings)) {}

  MailboxChoice choose(uint32_t uid_validity, const std::vector<uint32_t>& unseen) override {
    uid_validity_ = uid_validity;
    state::MailCheckMemory& memory = state_.mail_check_memory();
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

    // Messages stored by an earlier check whose \Seen did not reach the
    // server are only marked.
    MailboxChoice choice;
    auto recorded = state_.with_store(
        [&](Store& store) { return recorded_mail_uids(store, account_, folder_, uid_validity, unseen); });
    if (recorded.ok()) choice.stored = std::move(recorded).value();
    // Messages that could not be read wait at the end of the batch and are
    // left out unread while their size stays; they are named until the page
    // has shown a report that named them.
    mailbox_ = mailbox;
    auto unreadable = state_.with_store([&](Store& store) {
      return atomically(store, [&]() -> StoreResult<std::map<uint32_t, uint64_t>> {
        PX_ASSIGN(auto kept, keep_unreadable_mail(store, account_, folder_, uid_validity, unseen));
        PX_TRY(update_names(store, [&](UnreadableNames& names) {
          std::erase_if(names.by_uid, [&](const auto& entry) {
            return !kept.count(entry.first) || entry.second.state == UnreadableName::State::Shown;
          });
        }));
        return kept;
      });
    });
    if (unreadable.ok()) choice.unreadable = std::move(unreadable).value();
    unreadable_ = choice.unreadable;
    for (const auto& entry : choice.unreadable) {
      const auto named = names_.by_uid.find(entry.first);
      if (named == names_.by_uid.end()) memory.failed.erase(entry.first);
      else memory.failed[entry.first] = state::MailLeftOut{named->second.name, named->second.reason};
    }
    const std::set<uint32_t> known(choice.stored.begin(), choice.stored.end());
    std::vector<uint32_t> open;
    for (uint32_t u : unseen) {
      if (!known.count(u)) open.push_back(u);
    }
    std::vector<uint32_t> avoid;
    for (const auto& entry : memory.failed) avoid.push_back(entry.first);
    for (const auto& entry : choice.unreadable) avoid.push_back(entry.first);
    choice.fetch = choose_batch(std::move(open), avoid);
    return choice;
  }

  void missing(uint32_t uid, const std::string& header) override {
    state_.mail_check_memory().failed[uid] =
        header.empty() ? state::MailLeftOut{"(nicht abrufbar)", {}}
                       : state::MailLeftOut{mail_name_for_report(header), "nicht abrufbar"};
  }

  void left_out(uint32_t uid, const std::string& header, std::string reason) override {
    std::string name = header.empty() ? std::string("(nicht abrufbar)") : mail_name_for_report(header);
    state_.mail_check_memory().failed[uid] = state::MailLeftOut{std::move(name), std::move(reason)};
  }

  bool handle(RawMail mail) override {
    state::MailCheckMemory& memory = state_.mail_check_memory();
    // Parsed before the store lock is taken, so commands wait only for the writes.
    const std::optional<ParsedMail> parsed = mail_to_note_html(mail.bytes);
    const MailOrigin origin{account_, folder_, uid_validity_, mail.uid};
    if (!parsed) {
      remember_unreadable(mail, origin, mail_unreadable_reason(mail.bytes));
      return false;
    }
    // The note's content is made ready here too; a note that cannot hold
    // the message is refused before the store is asked.
    auto ready = prepare_mail_note(*parsed);
    if (!ready.ok()) {
      remember_unreadable(mail, origin, std::move(ready).error());
      return false;
    }
    const std::string hash = mail_content_hash(mail.bytes);
    auto made = state_.with_store([&](Store& store) {
      return import_mail_note(store, origin, std::move(ready).value(), hash, settings_.notebook_id);
    });
    if (!made.ok()) {
      const StoreError& error = made.error();
      // The store's own words when they are meant for the user.
      std::string reason = error.kind() == StoreError::Kind::Invalid ? error.detail() : std::string();
      memory.failed[mail.uid] = state::MailLeftOut{mail_name_for_report(mail.bytes), std::move(reason)};
      return false;
    }
    if (made.value()) ++made_;
    memory.failed.erase(mail.uid);
    if (unreadable_.count(mail.uid) || names_.by_uid.count(mail.uid)) {
      (void)state_.with_store([&](Store& store) {
        return atomically(store, [&]() -> StoreStatus {
          PX_TRY(forget_unreadable_mail(store, origin));
          return update_names(store, [&](UnreadableNames& names) { names.by_uid.erase(mail.uid); });
        });
      });
    }
    return true;
  }

  int64_t made() const { return made_; }

  // In the transaction that stores the check's lastError: the messages kept
  // are named in it when it is the report of messages left out.
  StoreStatus note_report(Store& store, bool named) {
    if (!mailbox_) return {};
    return update_names(store, [&](UnreadableNames& names) {
      for (auto& [uid, n] : names.by_uid) {
        if (named && n.state == UnreadableName::State::New) n.state = UnreadableName::State::Reported;
        if (!named && n.state == UnreadableName::State::Reported) n.state = UnreadableName::State::New;
      }
    });
  }

 private:
  // Remembered with its size, so that later checks do not fetch it again
  // while it stays as it is, and named with the reason.
  void remember_unreadable(const RawMail& mail, const MailOrigin& origin, std::string reason) {
    state::MailLeftOut named{mail_name_for_report(mail.bytes), std::move(reason)};
    (void)state_.with_store([&](Store& store) {
      return atomically(store, [&]() -> StoreStatus {
        PX_TRY(add_unreadable_mail(store, origin, mail.size));
        return update_names(store, [&](UnreadableNames& names) {
          names.by_uid[mail.uid] = UnreadableName{named.name, named.reason, UnreadableName::State::New};
        });
      });
    });
    state_.mail_check_memory().failed[mail.uid] = std::move(named);
  }

  // The kept names of this mailbox as stored now (the page may have marked
  // some as shown meanwhile), changed by `change` and stored again.
  template <class F>
  StoreStatus update_names(Store& store, F&& change) {
    const UnreadableNames stored = load_unreadable_names(store);
    UnreadableNames names = stored.mailbox == *mailbox_ ? stored : UnreadableNames{*mailbox_, {}};
    change(names);
    // Written only when it changed; with none kept there is no text at all.
    const bool none = names.by_uid.empty() && stored.by_uid.empty() && stored.mailbox.empty();
    if (!none && names != stored) PX_TRY(store_unreadable_names(store, names));
    names_ = std::move(names);
    return {};
  }

  state::AppState& state_;
  const MailSettings& settings_;
  const std::string account_;
  const std::string folder_;
  uint32_t uid_validity_ = 0;
  std::map<uint32_t, uint64_t> unreadable_;
  std::optional<std::string> mailbox_;  // once the mailbox was chosen
  UnreadableNames names_;               // as last stored
  int64_t made_ = 0;
};

}  // namespace

std::string not_imported_text(const std::vector<state::MailLeftOut>& messages) {
  if (messages.empty()) return {};
  std::string out = messages.size() == 1 ? "E-Mail nicht als Notiz übernommen: "
                                         : format_number(static_cast<int64_t>(messages.size())) +
                                               " E-Mails nicht als Notizen übernommen: ";
  for (size_t i = 0; i < messages.size() && i < kSubjectsNamed; ++i) {
    if (i) out += ", ";
    out += "„" + messages[i].name + "“";
    if (!messages[i].reason.empty()) out += " (" + messages[i].reason + ")";
  }
  if (messages.size() > kSubjectsNamed) {
    out += " und " + format_number(static_cast<int64_t>(messages.size() - kSubjectsNamed)) + " weitere";
  }
  return out;
}

StoreStatus note_report_shown(Store& store) {
  UnreadableNames names = load_unreadable_names(store);
  bool changed = false;
  for (auto& [uid, n] : names.by_uid) {
    if (n.state != UnreadableName::State::Reported) continue;
    n.state = UnreadableName::State::Shown;
    changed = true;
  }
  return changed ? store_unreadable_names(store, names) : StoreStatus{};
}

std::string mail_name_for_report(std::string_view raw) {
  std::string subject = mail_subject(raw);
  if (!subject.empty()) return subject;
  if (const std::optional<std::string> sender = mail_sender(raw)) return "(ohne Betreff) von " + *sender;
  return "(ohne Betreff)";
}

namespace {

// The note's rows in the caller's transaction, its files staged under the
// ids chosen for them; answers the note's id.
StoreResult<std::string> write_mail_note(Store& store, PreparedMailNote& ready,
                                         const std::optional<std::string>& notebook_id, StagedBlobs& files) {
  const ParsedMail& mail = *ready.mail;
  std::vector<std::string> tag_ids;
  for (const std::string& name : mail.tag_names) {
    PX_ASSIGN(Tag tag, create_tag(store, name));
    tag_ids.push_back(tag.id);
  }
  NewNote draft;
  draft.title = std::move(ready.title);
  draft.tag_ids = std::move(tag_ids);
  draft.notebook_id = notebook_for(store, mail, notebook_id);
  draft.reminder_at = mail.reminder_at;
  PX_ASSIGN(Note note, create_note(store, draft));
  for (size_t i = 0; i < mail.files.size(); ++i) {
    const MailAttachment& file = mail.files[i];
    PX_TRY(files.add(note.id, file.file_name, file.mime_type, file.bytes, ready.file_ids[i]));
  }
  PX_TRY(update_note_content(store, note.id, std::move(*ready.content)));
  ready.content.reset();
  return note.id;
}

// Runs `write` in one transaction of its own with the files it stages, and
// moves the files into place after the commit. A file that cannot be moved
// now is moved by the next clean-up, so the commit stands.
template <class F>
auto with_staged_files(Store& store, F&& write) -> std::invoke_result_t<F, StagedBlobs&> {
  StagedBlobs files(store);
  auto result = atomically(store, [&] { return write(files); });
  if (!result.ok()) {
    files.discard();
    return result;
  }
  (void)files.place();
  return result;
}

}  // namespace

namespace {
std::mutex prepared_observer_mutex;
std::function<void()> prepared_observer;
}  // namespace

void set_mail_prepared_observer(std::function<void()> observer) {
  std::lock_guard lock(prepared_observer_mutex);
  prepared_observer = std::move(observer);
}

Result<PreparedMailNote, std::string> prepare_mail_note(const ParsedMail& mail) {
  PreparedMailNote ready;
  ready.mail = &mail;
  // The rest of a long subject starts the content, as create_note() would
  // start it, ahead of the content written here.
  ready.title = std::string(trim_ws(mail.note_title));
  const std::string rest = cut_title(ready.title);
  std::string content = sender_line(mail) + mail.body_html;
  if (rest.size() + content.size() > kMaxNoteContentBytes) {
    return Err{note_too_large_reason(rest.size() + content.size())};
  }
  std::string appendix;
  for (const MailAttachment& file : mail.files) {
    const std::string id = ready.file_ids.emplace_back(new_id());
    if (file.content_id && content.find("cid:" + *file.content_id) != std::string::npos) {
      content = replace_all(content, "src=\"cid:" + *file.content_id + "\"",
                            "src=\"att:" + id + "\" data-attachment-id=\"" + id + "\"");
    } else if (file.mime_type.rfind("image/", 0) == 0) {
      appendix += "<img src=\"att:" + id + "\" data-attachment-id=\"" + id + "\" alt=\"" +
                  escape_html(attachment_name(file.file_name)) + "\">";
    } else {
      appendix += "<p><a href=\"att:" + id + "\" data-attachment-id=\"" + id + "\" data-type=\"attachment\">📎 " +
                  escape_html(attachment_name(file.file_name)) + "</a></p>";
    }
  }
  content = rest + content + appendix;
  if (content.size() > kMaxNoteContentBytes) return Err{note_too_large_reason(content.size())};
  ready.content.emplace(content);
  std::function<void()> observer;
  {
    std::lock_guard lock(prepared_observer_mutex);
    observer = prepared_observer;
  }
  if (observer) observer();
  return ready;
}

StoreStatus store_mail_note(Store& store, const ParsedMail& mail, const std::optional<std::string>& notebook_id) {
  auto ready = prepare_mail_note(mail);
  if (!ready.ok()) return Err{StoreError::invalid(std::move(ready).error())};
  auto made =
      with_staged_files(store, [&](StagedBlobs& files) { return write_mail_note(store, ready.value(), notebook_id, files); });
  if (!made.ok()) return Err{std::move(made).error()};
  return {};
}

StoreResult<bool> import_mail_note(Store& store, const MailOrigin& origin, PreparedMailNote ready,
                                   const std::string& content_hash, const std::optional<std::string>& notebook_id) {
  const MailMark mark{ready.mail->message_id, content_hash};
  return with_staged_files(store, [&](StagedBlobs& files) -> StoreResult<bool> {
    PX_ASSIGN(const std::optional<std::string> known, find_mail_record(store, origin, mark));
    if (known) {
      // Found under another UIDVALIDITY: known by this UID from now on.
      PX_TRY(add_mail_record(store, origin, mark, *known));
      return false;
    }
    PX_ASSIGN(const std::string note_id, write_mail_note(store, ready, notebook_id, files));
    PX_TRY(add_mail_record(store, origin, mark, note_id));
    return true;
  });
}

StoreResult<bool> import_mail_note(Store& store, const MailOrigin& origin, const ParsedMail& mail,
                                   const std::string& content_hash, const std::optional<std::string>& notebook_id) {
  auto ready = prepare_mail_note(mail);
  if (!ready.ok()) return Err{StoreError::invalid(std::move(ready).error())};
  return import_mail_note(store, origin, std::move(ready).value(), content_hash, notebook_id);
}

CheckOutcome import_mail(state::AppState& state, const MailConnector& connector) {
  std::lock_guard one_check(state.mail_check_lock());
  CheckOutcome outcome;
  // What a check that was killed left staged: in place when committed, else gone.
  state.with_store([](Store& store) { settle_staged_blobs(store); });

  // The password comes from the secret store for this connection only.
  MailSettings settings = state::load_mail_settings(state);
  Importer importer(state, settings);
  auto fetched = fetch_unseen_mail(settings, connector, importer, &state.mail_checks_stopped());
  OPENSSL_cleanse(settings.password.data(), settings.password.size());
  settings.password.clear();
  outcome.made = importer.made();

  std::vector<state::MailLeftOut> failed;
  for (const auto& entry : state.mail_check_memory().failed) failed.push_back(entry.second);
  const int64_t checked_at = now_ms();
  auto written = state.with_store([&](Store& store) {
    MailSettings current = pelvarix::load_mail_settings(store);
    // A failed fetch keeps the time of the last one that went through.
    if (fetched.ok()) current.last_check_at = checked_at;
    if (!fetched.ok()) current.last_error = fetched.error();
    else if (!failed.empty()) current.last_error = not_imported_text(failed);
    else current.last_error.reset();
    return atomically(store, [&]() -> StoreStatus {
      PX_TRY(importer.note_report(store, fetched.ok() && !failed.empty()));
      return store_mail_settings(store, current);
    });
  });
  if (!fetched.ok()) outcome.error = std::move(fetched).error();
  if (!written.ok()) outcome.error = written.error().text();
  return outcome;
}

Result<int64_t, std::string> check_mail(state::AppState& state, state::ShellPort* shell,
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
