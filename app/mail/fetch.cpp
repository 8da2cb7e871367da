#include "app/mail/fetch.h"

#include <algorithm>
#include <set>

#include "app/mail/imap_client.h"
#include "core/util/unicode.h"

namespace pelvarix::mail {

std::vector<uint32_t> choose_batch(std::vector<uint32_t> unseen, const std::vector<uint32_t>& avoid) {
  std::sort(unseen.begin(), unseen.end());
  unseen.erase(std::unique(unseen.begin(), unseen.end()), unseen.end());
  const std::set<uint32_t> later(avoid.begin(), avoid.end());
  std::vector<uint32_t> batch;
  for (uint32_t u : unseen) {
    if (batch.size() < kBatchLimit && !later.count(u)) batch.push_back(u);
  }
  for (uint32_t u : unseen) {
    if (batch.size() < kBatchLimit && later.count(u)) batch.push_back(u);
  }
  std::sort(batch.begin(), batch.end());
  return batch;
}

namespace {

constexpr size_t kSeenChunk = 100;

// A tagged NO or BAD: the server refused the command and the session goes on.
bool refused(const std::string& error) {
  return error.starts_with(kRefusedNo) || error.starts_with(kRefusedBad);
}

Result<void, std::string> session(TlsStream& stream, const std::string& user, const std::string& password,
                                  const std::string& folder, MailboxVisitor& visitor) {
  ImapClient client(stream);

  // The greeting's content is not examined; a stream that ends here makes
  // LOGIN fail.
  PX_TRY(client.read_greeting());
  if (auto r = client.login(user, password); !r.ok()) return Err{"Anmeldung fehlgeschlagen: " + r.error()};
  if (auto r = client.select(folder); !r.ok()) return Err{"Ordner „" + folder + "“: " + r.error()};
  PX_ASSIGN(const std::vector<uint32_t> unseen, client.uid_search("UNSEEN"));

  // The first refused \Seen store; the session goes on without it.
  std::optional<std::string> refusal;
  const auto mark_seen = [&](const std::vector<uint32_t>& uids) -> Result<void, std::string> {
    auto r = client.uid_store(uid_set_text(uids), "+FLAGS (\\Seen)");
    if (r.ok()) return {};
    if (!refused(r.error())) return r;
    if (!refusal) refusal = std::move(r).error();
    return {};
  };

  const std::set<uint32_t> listed(unseen.begin(), unseen.end());
  MailboxChoice choice = visitor.choose(client.uid_validity().value_or(0), unseen);
  std::vector<uint32_t> known;
  for (uint32_t u : choice.stored) {
    if (listed.count(u)) known.push_back(u);
  }
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  for (size_t i = 0; i < known.size(); i += kSeenChunk) {
    const auto end = known.begin() + static_cast<std::ptrdiff_t>(std::min(known.size(), i + kSeenChunk));
    PX_TRY(mark_seen(std::vector<uint32_t>(known.begin() + static_cast<std::ptrdiff_t>(i), end)));
  }

  std::vector<uint32_t>& batch = choice.fetch;
  if (batch.size() > kBatchLimit) batch.resize(kBatchLimit);
  if (!batch.empty()) {
    PX_ASSIGN(std::vector<FetchedMail> fetched, client.uid_fetch(uid_set_text(batch), "BODY.PEEK[]"));
    const std::set<uint32_t> asked(batch.begin(), batch.end());
    std::vector<RawMail> mails;
    std::set<uint32_t> got;
    for (FetchedMail& f : fetched) {
      // Without its UID a message could not be marked; it waits for a later check.
      if (!f.body || !f.uid || !asked.count(*f.uid) || got.count(*f.uid)) continue;
      got.insert(*f.uid);
      mails.push_back(RawMail{*f.uid, std::move(*f.body)});
    }
    std::vector<uint32_t> missing;
    for (uint32_t u : batch) {
      if (!got.count(u)) missing.push_back(u);
    }
    visitor.missing(missing);
    // Each message is marked right after it is stored; one stored but not
    // marked (the check ended in between) is known from the store's record
    // next time and only marked then.
    for (RawMail& m : mails) {
      const uint32_t uid = m.uid;
      if (visitor.handle(std::move(m))) PX_TRY(mark_seen({uid}));
    }
  }
  // The messages are stored and marked; how LOGOUT ends does not matter.
  (void)client.logout();
  if (refusal) return Err{std::move(*refusal)};
  return {};
}

}  // namespace

Result<void, std::string> fetch_unseen_mail(const MailSettings& settings, const MailConnector& connector,
                                            MailboxVisitor& visitor, const std::atomic<bool>* stop) {
  const std::string host(trim_ws(settings.host));
  const std::string user(trim_ws(settings.user));
  std::string folder(trim_ws(settings.folder));
  if (folder.empty()) folder = "INBOX";
  if (host.empty() || user.empty()) return Err{std::string("Bitte Server, Benutzer und Passwort angeben")};

  PX_ASSIGN(std::unique_ptr<TlsStream> stream, connector.open(host, settings.port, stop));
  auto done = session(*stream, user, settings.password, folder, visitor);
  if (done.ok()) return done;
  // Whatever step the budget or the stop flag ended, the check says why.
  if (stream->stopped()) return Err{std::string(kCheckStoppedText)};
  if (stream->overdue()) return Err{overdue_text(host, stream->elapsed_ms())};
  return done;
}

}  // namespace pelvarix::mail
