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

Result<void, std::string> fetch_unseen_mail(const MailSettings& settings, const MailConnector& connector,
                                            MailboxVisitor& visitor) {
  const std::string host(trim_ws(settings.host));
  const std::string user(trim_ws(settings.user));
  std::string folder(trim_ws(settings.folder));
  if (folder.empty()) folder = "INBOX";
  if (host.empty() || user.empty()) return Err{std::string("Bitte Server, Benutzer und Passwort angeben")};

  PX_ASSIGN(std::unique_ptr<TlsStream> stream, connector.open(host, settings.port));
  ImapClient client(*stream);

  // The greeting's content is not examined; a stream that ends here makes
  // LOGIN fail.
  PX_TRY(client.read_greeting());
  if (auto r = client.login(user, settings.password); !r.ok()) return Err{"Anmeldung fehlgeschlagen: " + r.error()};
  if (auto r = client.select(folder); !r.ok()) return Err{"Ordner „" + folder + "“: " + r.error()};
  PX_ASSIGN(const std::vector<uint32_t> unseen, client.uid_search("UNSEEN"));

  std::vector<uint32_t> batch = visitor.choose(client.uid_validity().value_or(0), unseen);
  if (batch.size() > kBatchLimit) batch.resize(kBatchLimit);
  if (!batch.empty()) {
    const std::string set = uid_set_text(batch);
    PX_ASSIGN(std::vector<FetchedMail> fetched, client.uid_fetch(set, "BODY.PEEK[]"));
    const std::set<uint32_t> asked(batch.begin(), batch.end());
    std::vector<RawMail> mails;
    for (FetchedMail& f : fetched) {
      // Without its UID a message could not be marked; it waits for a later check.
      if (!f.body || !f.uid || !asked.count(*f.uid)) continue;
      mails.push_back(RawMail{*f.uid, std::move(*f.body)});
    }
    std::set<uint32_t> got;
    for (const RawMail& m : mails) got.insert(m.uid);
    std::vector<uint32_t> missing;
    for (uint32_t u : batch) {
      if (!got.count(u)) missing.push_back(u);
    }
    std::vector<uint32_t> stored = visitor.handle(std::move(mails), missing);
    stored.erase(std::remove_if(stored.begin(), stored.end(), [&](uint32_t u) { return !asked.count(u); }),
                 stored.end());
    if (!stored.empty()) PX_TRY(client.uid_store(uid_set_text(stored), "+FLAGS (\\Seen)"));
  }
  // The messages are stored and marked; how LOGOUT ends does not matter.
  (void)client.logout();
  return {};
}

}  // namespace pelvarix::mail
