// The mail settings commands and the password kept in the secret store.
#include "app/state/mail_settings.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

using commands::Answer;

// The answer when no usable settings are stored: port 993, folder INBOX, everything else empty or
// null, and passwordStored false.
const std::string kDefaults =
    R"({"enabled":false,"host":"","port":993,"user":"","password":"","folder":"INBOX","notebookId":null,)"
    R"("lastCheckAt":null,"lastError":null,"passwordStored":false})";

class CommandMail : public CommandFixture {
 protected:
  // The dereference requires the meta read to succeed; the optional is empty when the key is
  // absent.
  std::optional<std::string> meta(const std::string& key) {
    return with_store([&](Store& st) { return *st.meta_get(key); });
  }
  void set_meta(const std::string& key, const std::string& value) {
    with_store([&](Store& st) { ASSERT_TRUE(st.meta_set(key, value).ok()); });
  }
  // Loads through the state, including the password from the secret store, which the mail_settings
  // command never returns.
  MailSettings loaded() { return state::load_mail_settings(*state_); }
  // save_mail_settings answers null on success.
  void save(const std::string& settings) { EXPECT_EQ(ok("save_mail_settings", R"({"settings":)" + settings + "}"), "null"); }
};

// Unparseable text, a port outside the valid range, a duplicate key, trailing text and a
// non-object each fall back to the full defaults. A readable record fills in the keys it has, and
// the rest take their defaults.
TEST_F(CommandMail, DefaultsWhenNothingOrSomethingUnreadableIsStored) {
  EXPECT_EQ(ok("mail_settings"), kDefaults);
  for (const std::string stored : {"kein json", R"({"port":70000})", R"({"host":"a","host":"b"})", R"({"a":1} x)",
                                   R"([1])"}) {
    set_meta("mail_settings", stored);
    EXPECT_EQ(ok("mail_settings"), kDefaults) << stored;
  }
  set_meta("mail_settings", R"({"host":"imap.example.org","user":"ich","extra":true})");
  const json::Value m = parse(ok("mail_settings"));
  EXPECT_EQ(str(m, "host"), "imap.example.org");
  EXPECT_EQ(m.find("port")->i, 993);
  EXPECT_EQ(str(m, "folder"), "INBOX");
  save(R"({"host":"imap.example.org"})");
  // The unknown key "extra" was read past and is gone after the next save.
  EXPECT_EQ(meta("mail_settings")->find("extra"), std::string::npos);
}

// A save keeps values exactly as sent, without trimming: an empty host and spaces in user and
// folder stay. lastCheckAt and lastError sent by the form are ignored, and the stored ones stay.
TEST_F(CommandMail, SaveStoresAsSentAndKeepsTheCheckFields) {
  set_meta("mail_settings", R"({"lastCheckAt":1234,"lastError":"Verbindung abgelehnt"})");
  save(R"({"enabled":true,"host":"","port":143,"user":" u ","folder":" ","notebookId":null,)"
       R"("lastCheckAt":0,"lastError":"vom Formular"})");
  const json::Value m = parse(ok("mail_settings"));
  EXPECT_TRUE(m.find("enabled")->b);
  EXPECT_EQ(str(m, "host"), "");
  EXPECT_EQ(m.find("port")->i, 143);
  EXPECT_EQ(str(m, "user"), " u ");
  EXPECT_EQ(str(m, "folder"), " ");
  EXPECT_TRUE(m.find("notebookId")->is_null());
  EXPECT_EQ(m.find("lastCheckAt")->i, 1234);
  EXPECT_EQ(str(m, "lastError"), "Verbindung abgelehnt");

  // Saving an empty object brings folder back to its default, INBOX.
  save("{}");
  EXPECT_EQ(str(parse(ok("mail_settings")), "folder"), "INBOX");
}

// A non-empty password goes to the secret store, which keeps it under meta key
// "secret.mail_password". It never goes into the settings record. The page sees an empty password
// plus passwordStored true.
TEST_F(CommandMail, PasswordGoesToTheSecretStoreAndNeverToThePage) {
  save(R"({"host":"h","password":""})");
  EXPECT_EQ(loaded().password, "");

  EXPECT_FALSE(parse(ok("mail_settings")).find("passwordStored")->b);
  save(R"({"host":"h","password":"geheim"})");
  EXPECT_EQ(str(parse(ok("mail_settings")), "password"), "");
  EXPECT_TRUE(parse(ok("mail_settings")).find("passwordStored")->b);
  EXPECT_EQ(meta("mail_settings")->find("geheim"), std::string::npos);
  EXPECT_EQ(*meta("secret.mail_password"), "geheim");
  EXPECT_EQ(loaded().password, "geheim");

  // What the page sends back unchanged keeps the stored password.
  save(ok("mail_settings"));
  EXPECT_EQ(loaded().password, "geheim");
  save(R"({"password":" "})");
  EXPECT_EQ(loaded().password, " ");
}

// A password found in the stored record is still loaded and hidden from the page. The next save
// moves it out of the record.
TEST_F(CommandMail, APasswordInAnOlderStoredRecordMovesToTheSecretStore) {
  set_meta("mail_settings", R"({"host":"h","password":"alt"})");
  EXPECT_EQ(loaded().password, "alt");
  EXPECT_EQ(str(parse(ok("mail_settings")), "password"), "");
  EXPECT_TRUE(parse(ok("mail_settings")).find("passwordStored")->b);
  save(R"({"host":"h"})");
  EXPECT_EQ(meta("mail_settings")->find("alt"), std::string::npos);
  EXPECT_EQ(loaded().password, "alt");
}

// Port 65536 is one past the u16 range and gets its own text. A wrong type and null settings get
// the generic text. The log lines carry the detail, and the stored host stays "vorher".
TEST_F(CommandMail, RejectedSettingsStoreNothing) {
  save(R"({"host":"vorher"})");
  LogCapture log;
  EXPECT_EQ(fail("save_mail_settings", R"({"settings":{"host":"nachher","port":65536}})"), commands::kInvalidPortText);
  EXPECT_EQ(fail("save_mail_settings", R"({"settings":{"enabled":"ja"}})"), commands::kInvalidArgsText);
  EXPECT_EQ(fail("save_mail_settings", R"({"settings":null})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                "command `save_mail_settings`: invalid args `settings`: invalid value: integer `65536`, expected u16",
                "command `save_mail_settings`: invalid args `settings`: invalid type: string \"ja\", expected a boolean",
                "command `save_mail_settings`: invalid args `settings`: invalid type: null, expected struct "
                "MailSettings"}));
  EXPECT_EQ(str(parse(ok("mail_settings")), "host"), "vorher");
}

// Secret store whose reads find nothing and whose writes fail with a fixed message.
class FailingSecrets : public state::SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(state::AppState&, std::string_view) override {
    return std::optional<std::string>{};
  }
  Result<void, std::string> set(state::AppState&, std::string_view, std::string_view) override {
    return Err{std::string("Schlüsselbund gesperrt")};
  }
};

// A second store and AppState use the failing secrets, and state_ is reset so only they are used.
// The save fails with the secret store's message, and the settings stay at their defaults, so the
// host "h" was not written either.
TEST_F(CommandMail, AFailingSecretStoreFailsTheSaveAndChangesNothing) {
  auto s = Store::open(tmp_.path() / "zweiter");
  ASSERT_TRUE(s.ok());
  state::AppState locked(std::move(s).value(), std::make_unique<FailingSecrets>());
  state_.reset();
  state::AppState* raw = &locked;
  auto answer = [&](const std::string& name, const std::string& args) {
    std::optional<Answer> got;
    commands::dispatch(commands::Context{shell_.get(), raw},
                       commands::Request::json(name, args, commands::Responder([&](Answer a) { got = a; })));
    // dispatch must have answered before it returns, since got is read right after.
    return *got;
  };
  EXPECT_EQ(answer("save_mail_settings", R"({"settings":{"host":"h","password":"p"}})"),
            (Answer{false, "Schlüsselbund gesperrt"}));
  EXPECT_EQ(answer("mail_settings", "{}"), (Answer{true, kDefaults}));
}

// A keyring that waits to be unlocked: every call blocks until opened.
class LockedKeyring : public state::SecretStore {
 public:
  Result<std::optional<std::string>, std::string> get(state::AppState&, std::string_view) override {
    wait();
    std::lock_guard lock(m_);
    return value_;
  }
  Result<void, std::string> set(state::AppState&, std::string_view, std::string_view secret) override {
    wait();
    std::lock_guard lock(m_);
    value_ = std::string(secret);
    return {};
  }
  // True once a call waits.
  bool wait_for_caller() {
    std::unique_lock lock(m_);
    // Waits up to 10 seconds for a caller to enter wait(). On timeout it returns false, so the
    // test fails instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void unlock() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::optional<std::string> value() {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  // Counts the caller, wakes wait_for_caller, then blocks until unlock sets open_. One condition
  // variable serves both directions, hence notify_all.
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
  std::optional<std::string> value_;
};

TEST_F(CommandMail, AWaitingKeyringHoldsUpNoOtherCommand) {
  auto s = Store::open(tmp_.path() / "schluesselbund");
  ASSERT_TRUE(s.ok());
  auto keyring = std::make_unique<LockedKeyring>();
  LockedKeyring* ring = keyring.get();
  state::AppState state(std::move(s).value(), std::move(keyring));
  // Each command runs on its own thread. name and args are copied into the lambda because the
  // parameters end when run returns. state, shell_ and got are captured by reference.
  auto run = [&](std::string name, std::string args) {
    return std::async(std::launch::async, [&, name, args] {
      std::optional<Answer> got;
      commands::dispatch(commands::Context{shell_.get(), &state},
                         commands::Request::json(name, args, commands::Responder([&](Answer a) { got = a; })));
      return got.value_or(Answer{});
    });
  };

  auto saving = run("save_mail_settings", R"({"settings":{"host":"imap.example.org","password":"neu"}})");
  // Ensures the save is already blocked in the keyring before the other commands start.
  ASSERT_TRUE(ring->wait_for_caller());
  // While the save waits for the keyring, the store is free for everything else.
  auto counts = run("counts", "{}");
  auto settings = run("mail_settings", "{}");
  auto created = run("create_note", R"({"note":{"title":"Weiter"}})");
  // All three must finish within 5 seconds while the keyring is still locked.
  const bool free = counts.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                    settings.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                    created.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Unlocked before the checks, so the save thread can finish even when free is false.
  ring->unlock();
  EXPECT_TRUE(free);
  EXPECT_TRUE(counts.get().ok);
  // While the save waits for the keyring, mail_settings still answers the defaults; the new host
  // is not yet visible.
  EXPECT_EQ(settings.get(), (Answer{true, kDefaults}));
  EXPECT_TRUE(created.get().ok);

  // Once unlocked, the save completes. The keyring holds "neu", the record has the host, and the
  // page still sees an empty password.
  EXPECT_EQ(saving.get(), (Answer{true, "null"}));
  EXPECT_EQ(ring->value(), std::optional<std::string>("neu"));
  const json::Value m = parse(run("mail_settings", "{}").get().body);
  EXPECT_EQ(str(m, "host"), "imap.example.org");
  EXPECT_EQ(str(m, "password"), "");
  EXPECT_EQ(state::load_mail_settings(state).password, "neu");
}

}  // namespace
}  // namespace pelvarix::testing
