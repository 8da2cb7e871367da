// The mail import: one check turns the unseen messages of the folder into
// notes; one check runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/mail/connection.h"
#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "core/mail/message.h"
#include "core/store/mail_records.h"
#include "core/store/notes.h"

namespace pelvarix::mail {

struct CheckOutcome {
  int64_t made = 0;                  // messages that became notes
  std::optional<std::string> error;  // the fetch's failure text
};

// One complete check: fetch, notes, \Seen for each stored message right
// after it is stored, and lastCheckAt (only when the fetch went through)
// and lastError in the settings.
// lastError holds the fetch's failure, else the subjects of messages that
// did not become notes (with the reason where known), else null. A message
// that could not be read, or whose note would be larger than a note may be,
// is remembered in the store with its size and left unread by later checks
// while it stays the same; it is named with its reason by every check until
// the page was given a lastError that named it (note_report_shown). Waits
// while another check runs; first
// settles what a killed check left staged. Ends soon after the state's mail
// checks are stopped.
CheckOutcome import_mail(state::AppState& state, const MailConnector& connector);

// import_mail for a caller that tells the page: "data-changed" when notes
// were made; the count, or the failure text.
Result<int64_t, std::string> check_mail(state::AppState& state, state::ShellPort* shell,
                                        const MailConnector& connector);

// A parsed message with what its note's write needs that takes no store:
// the title cut to its longest (cut_title), the content with the rest of
// the title before it and its attachments' links, sanitised, with its plain
// text, and the ids chosen for the attachments (one per file). Made before
// the store lock is taken, so that the lock is held only for the write.
struct PreparedMailNote {
  const ParsedMail* mail = nullptr;
  std::string title;
  std::vector<std::string> file_ids;
  std::optional<ReadyContent> content;
};
// The message made ready, or why its note would be too large (German, for
// the report): larger than kMaxNoteContentBytes before it is sanitised.
Result<PreparedMailNote, std::string> prepare_mail_note(const ParsedMail& mail);
// For tests: called at the end of each prepare_mail_note(), on its thread;
// an empty function for none.
void set_mail_prepared_observer(std::function<void()> observer);

// Stores one parsed message as a note with its tags and attachments, all in
// one transaction of its own (so never inside a caller's): the attachment
// files are moved into place after the commit.
StoreStatus store_mail_note(Store& store, const ParsedMail& mail, const std::optional<std::string>& notebook_id);

// store_mail_note together with the record of where the message was found
// and what it brings of its own (its Message-ID and the content hash of
// its bytes), in the same transaction. A message that find_mail_record
// knows makes no note; it is recorded under this origin as well. Answers
// whether a note was made.
StoreResult<bool> import_mail_note(Store& store, const MailOrigin& origin, const ParsedMail& mail,
                                   const std::string& content_hash, const std::optional<std::string>& notebook_id);
// The same for a message made ready; its `mail` must outlive the call.
StoreResult<bool> import_mail_note(Store& store, const MailOrigin& origin, PreparedMailNote ready,
                                   const std::string& content_hash, const std::optional<std::string>& notebook_id);

// The lastError text for messages that did not become notes: each named,
// with its reason when it has one.
std::string not_imported_text(const std::vector<state::MailLeftOut>& messages);

// To be called where the page is given the stored lastError: the messages
// that could not be read and that it names count as seen from now on, and
// the next check names them no more.
StoreStatus note_report_shown(Store& store);

// How a message is named where it did not become a note: its subject, else
// its sender, from its headers.
std::string mail_name_for_report(std::string_view raw);

}  // namespace pelvarix::mail
