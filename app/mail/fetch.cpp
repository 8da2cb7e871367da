#include "app/mail/fetch.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/mail/imap_client.h"
#include "core/util/number_text.h"
#include "core/util/texts.h"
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
  return batch;
}

namespace {

constexpr size_t kSeenChunk = 100;
constexpr std::string_view kOverviewItems = "(RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])";

// A tagged NO or BAD: the server refused the command and the session goes on.
bool refused(const std::string& error) {
  return error.starts_with(kRefusedNo) || error.starts_with(kRefusedBad);
}

// One check's talk with the server, over one connection or, after a
// message left the stream unusable, the next.
class Session {
 public:
  Session(const MailConnector& connector, std::string host, uint16_t port, std::string user,
          const std::string& password, std::string folder, const std::atomic<bool>* stop)
      : connector_(connector), host_(std::move(host)), port_(port), user_(std::move(user)), password_(password),
        folder_(std::move(folder)), stop_(stop) {}

  // Connects, logs in and selects the folder.
  Result<void, std::string> open() {
    // A connection left unusable is closed before the next one is opened.
    client_.reset();
    stream_.reset();
    PX_ASSIGN(stream_, connector_.open(host_, port_, stop_));
    client_ = std::make_unique<ImapClient>(*stream_, connector_.limits());
    // The greeting's content is not examined; a stream that ends here makes
    // LOGIN fail.
    PX_TRY(client_->read_greeting());
    if (auto r = client_->login(user_, password_); !r.ok()) return Err{"Anmeldung fehlgeschlagen: " + r.error()};
    if (auto r = client_->select(folder_); !r.ok()) return Err{"Ordner „" + folder_ + "“: " + r.error()};
    return {};
  }

  Result<void, std::string> run(MailboxVisitor& visitor);

  // The failure as the check reports it: ended by the budget or the stop
  // flag, whatever step it ended.
  std::string explained(std::string error) const {
    if (!stream_) return error;
    if (stream_->stopped()) return std::string(kCheckStoppedText);
    if (stream_->overdue()) return overdue_text(host_, stream_->elapsed_ms());
    return error;
  }

 private:
  bool ended() const { return stream_ && (stream_->stopped() || stream_->overdue()); }

  const MailConnector& connector_;
  const std::string host_;
  const uint16_t port_;
  const std::string user_;
  const std::string& password_;
  const std::string folder_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<TlsStream> stream_;
  std::unique_ptr<ImapClient> client_;
};

Result<void, std::string> Session::run(MailboxVisitor& visitor) {
  PX_TRY(open());
  const std::optional<uint32_t> validity = client_->uid_validity();
  PX_ASSIGN(const std::vector<uint32_t> unseen, client_->uid_search("UNSEEN"));

  // The first refused \Seen store; the session goes on without it.
  std::optional<std::string> refusal;
  const auto mark_seen = [&](const std::vector<uint32_t>& uids) -> Result<void, std::string> {
    auto r = client_->uid_store(uid_set_text(uids), "+FLAGS (\\Seen)");
    if (r.ok()) return {};
    if (!refused(r.error())) return r;
    if (!refusal) refusal = std::move(r).error();
    return {};
  };

  const std::set<uint32_t> listed(unseen.begin(), unseen.end());
  MailboxChoice choice = visitor.choose(validity.value_or(0), unseen);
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

  // The end of a session whose messages are stored and marked: how LOGOUT
  // ends does not matter.
  const auto finish = [&](bool logout) -> Result<void, std::string> {
    if (logout) (void)client_->logout();
    if (refusal) return Err{std::move(*refusal)};
    return {};
  };

  std::vector<uint32_t> batch;
  for (uint32_t u : choice.fetch) {
    if (batch.size() < kBatchLimit && std::find(batch.begin(), batch.end(), u) == batch.end()) batch.push_back(u);
  }
  if (batch.empty()) return finish(true);

  int reconnects = 0;
  // A new connection for the rest of the batch, under the same UIDVALIDITY;
  // false when the session ends here without a failure of its own.
  const auto reconnect = [&]() -> Result<bool, std::string> {
    if (ended() || reconnects >= kReconnects) return false;
    ++reconnects;
    PX_TRY(open());
    return client_->uid_validity() == validity;
  };

  // Sizes and names first, so that a message too big for the stream is
  // left out without being read. Without them each message is fetched
  // all the same and the parser's limits stand.
  std::map<uint32_t, FetchedMail> overview;
  if (auto r = client_->uid_fetch(uid_set_text(batch), kOverviewItems); r.ok()) {
    for (FetchedMail& f : r.value()) {
      if (f.uid && !overview.count(*f.uid)) overview.emplace(*f.uid, std::move(f));
    }
  } else if (refused(r.error()) || ended()) {
    return Err{std::move(r).error()};
  } else {
    PX_ASSIGN(const bool again, reconnect());
    if (!again) return finish(false);
  }
  const auto header_of = [&](uint32_t uid) {
    const auto it = overview.find(uid);
    return it != overview.end() && it->second.header ? *it->second.header : std::string();
  };

  for (uint32_t uid : batch) {
    const auto seen = overview.find(uid);
    const bool sized = seen != overview.end() && seen->second.size.has_value();
    const uint64_t size = sized ? *seen->second.size : 0;
    if (const auto before = choice.unreadable.find(uid);
        before != choice.unreadable.end() && (!sized || size == before->second)) {
      continue;
    }
    if (sized && size > connector_.limits().max_literal) {
      visitor.left_out(uid, header_of(uid), "zu groß: " + size_text(size));
      continue;
    }
    auto fetched = client_->uid_fetch(std::to_string(uid), "BODY.PEEK[]");
    if (!fetched.ok()) {
      if (ended()) return Err{std::move(fetched).error()};
      const bool usable = refused(fetched.error());
      visitor.left_out(uid, header_of(uid), std::move(fetched).error());
      if (usable) continue;
      PX_ASSIGN(const bool again, reconnect());
      if (!again) return finish(false);
      continue;
    }
    std::optional<std::string> body;
    for (FetchedMail& f : fetched.value()) {
      // Without its UID a message could not be marked; it waits for a later check.
      if (f.uid == uid && f.body) {
        body = std::move(f.body);
        break;
      }
    }
    if (!body) {
      visitor.missing(uid, header_of(uid));
      continue;
    }
    // Each message is marked right after it is stored; one stored but not
    // marked (the check ended in between) is known from the store's record
    // next time and only marked then.
    const uint64_t named = sized ? size : body->size();
    if (visitor.handle(RawMail{uid, std::move(*body), named})) PX_TRY(mark_seen({uid}));
  }
  return finish(true);
}

}  // namespace

Result<void, std::string> fetch_unseen_mail(const MailSettings& settings, const MailConnector& connector,
                                            MailboxVisitor& visitor, const std::atomic<bool>* stop) {
  const std::string host(trim_ws(settings.host));
  const std::string user(trim_ws(settings.user));
  std::string folder(trim_ws(settings.folder));
  if (folder.empty()) folder = "INBOX";
  if (host.empty() || user.empty()) return Err{std::string("Bitte Server, Benutzer und Passwort angeben")};

  Session session(connector, host, settings.port, user, settings.password, folder, stop);
  auto done = session.run(visitor);
  if (done.ok()) return done;
  return Err{session.explained(std::move(done).error())};
}

}  // namespace pelvarix::mail
