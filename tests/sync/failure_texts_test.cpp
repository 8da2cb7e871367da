// What the user reads when the server fails: the server's words cut, cleaned
// and marked as the server's (the shared table in
// tests/fixtures/server_words.json, which the companion's tests run too),
// the transfer's failures in German, and the end of a session.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/sync/http.h"
#include "core/json/value.h"
#include "core/util/texts.h"
#include "tests/sync/loopback_listener.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// "{X×N}" written out.
std::string expand(const std::string& text) {
  static const std::regex repeat("\\{(.+?)×([0-9]+)\\}");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), repeat), end; it != end; ++it) {
    out.append(at, (*it)[0].first);
    for (int i = std::stoi((*it)[2].str()); i > 0; --i) out += (*it)[1].str();
    at = (*it)[0].second;
  }
  out.append(at, text.cend());
  return out;
}

TEST(ServerWords, SharedTable) {
  std::ifstream in(shared_fixture("server_words.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object()) << "cannot read " << shared_fixture("server_words.json");
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    std::string body;
    if (c.contains("body")) {
      body = c["body"].get<std::string>();
    } else {
      std::string said;
      const std::string one = expand(c["said"].get<std::string>());
      for (int i = c.value("times", 1); i > 0; --i) said += one;
      body = nlohmann::json{{"error", said}}.dump();
    }
    EXPECT_EQ(sync::server_error_text({c["status"].get<long>(), body}), expand(c["text"].get<std::string>()))
        << c["about"].get<std::string>();
  }
  ASSERT_FALSE(table["unreadable"].empty());
  for (const auto& c : table["unreadable"]) {
    const std::string body = expand(c["body"].get<std::string>());
    auto parsed = json::parse(body);
    ASSERT_FALSE(parsed.ok()) << c["about"].get<std::string>();
    EXPECT_EQ(sync::unreadable_reply_text(body, parsed.error()), expand(c["text"].get<std::string>()))
        << c["about"].get<std::string>();
  }
}

// Reads one request: its head and as much body as it announces.
void read_request(int c) {
  std::string data;
  char buf[65536];
  size_t need = std::string::npos;
  for (;;) {
    const size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos && need == std::string::npos) {
      need = head_end + 4;
      std::smatch m;
      static const std::regex length("[Cc]ontent-[Ll]ength: *([0-9]+)");
      const std::string head = data.substr(0, head_end);
      if (std::regex_search(head, m, length)) need += std::stoul(m[1].str());
    }
    if (need != std::string::npos && data.size() >= need) return;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Whether every byte went out.
bool send_all(int c, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A server that answers every request with `status` and `body`.
LoopbackListener answering(int status, std::string body) {
  return LoopbackListener([status, body = std::move(body)](int c) {
    read_request(c);
    send_all(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ::close(c);
  });
}

class FailureTexts : public SyncWorld {
 protected:
  // A desk signed in at `server` with a token the server never gave.
  Desk& desk_at(const std::string& server) {
    Desk& d = new_desk();
    d.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('sync_server', '" + server +
           "'), ('sync_token', 't'), ('sync_email', 'x@example.org')");
    return d;
  }
};

// Five megabytes of error with a direction override and terminal controls:
// the failure shows a few hundred clean characters, marked as the server's.
TEST_F(FailureTexts, AHugeErrorBodyIsCutCleanedAndMarked) {
  std::string said = "\xE2\x80\xAE" "Fehler\x07\x1B[31m ";
  said += std::string(5 << 20, 'x');
  const std::string body = nlohmann::json{{"error", said}}.dump();
  const std::string shown = "Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Fehler[31m " +
                            std::string(sync::kServerWordsChars - 11, 'x') + "…“";
  auto server = answering(500, body);
  Desk& d = desk_at(server.base());
  auto sync = call(d, "sync_now");
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(sync.body, shown);
  auto in = call(d, "account_login",
                 R"({"server":")" + server.base() + R"(","email":"x@example.org","password":"geheim1234","register":false})");
  EXPECT_FALSE(in.ok);
  EXPECT_EQ(in.body, shown);
}

// A busy or failing server: the program's advice to wait or try later
// stays when the server adds words of its own; its own 503 says it is busy.
TEST_F(FailureTexts, BusyOrFailingServersKeepTheAdviceBeforeTheirWords) {
  const std::string words = "Bitte langsamer – לאט – آهسته – धीरे – ゆっくり";
  const std::string said = nlohmann::json{{"error", words}}.dump();
  const std::string marked = " Antwort des Servers: „" + words + "“";
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {429, said, "Zu viele Anfragen an den Server (429). Bitte kurz warten und erneut versuchen." + marked},
      {429, "{}", "Zu viele Anfragen an den Server (429). Bitte kurz warten und erneut versuchen."},
      {500, said, "Fehler auf dem Server (500). Später erneut versuchen." + marked},
      {500, "{}", "Fehler auf dem Server (500). Später erneut versuchen."},
      {502, said, "Der Server ist gerade nicht erreichbar (502). Später erneut versuchen." + marked},
      {503, said, "Server ausgelastet (Antwort des Servers: „" + words + "“)"},
      {503, "{}", "Der Server ist gerade nicht erreichbar (503). Später erneut versuchen."},
  };
  for (const auto& c : cases) {
    auto server = answering(c.status, c.body);
    Desk& d = desk_at(server.base());
    auto sync = call(d, "sync_now");
    EXPECT_FALSE(sync.ok) << c.status << " " << c.body;
    EXPECT_EQ(sync.body, c.text) << c.status << " " << c.body;
  }
}

// An error reply of 200 MB: the desk stops reading it soon after the part
// its text needs, and shows that first part.
TEST_F(FailureTexts, AHugeErrorReplyIsNotReadWhole) {
  constexpr size_t kBody = size_t{200} << 20;
  const struct {
    const char* what;
    int status;
    std::string start;
    std::string shown;
  } cases[] = {
      {"the server's words", 500, R"({"error":"Gesperrt: )",
       "Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Gesperrt: " +
           std::string(sync::kServerWordsChars - 10, 'x') + "…“"},
      {"a proxy's page", 502, "<html>", "Der Server ist gerade nicht erreichbar (502). Später erneut versuchen."},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"account_login", "sync_now"}) {
      std::atomic<size_t> written{0};
      commands::Answer answer;
      {
        LoopbackListener server([&](int s) {
          read_request(s);
          std::string head = "HTTP/1.1 " + std::to_string(c.status) +
                             " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\nConnection: close\r\n\r\n" + c.start;
          const std::string fill(1 << 20, 'x');
          size_t sent = 0;
          const auto send_part = [&](std::string_view part) {
            while (!part.empty()) {
              const ssize_t n = ::send(s, part.data(), part.size(), MSG_NOSIGNAL);
              if (n <= 0) return false;
              sent += static_cast<size_t>(n);
              part.remove_prefix(static_cast<size_t>(n));
            }
            return true;
          };
          bool open = send_part(head);
          for (size_t body = c.start.size(); open && body < kBody; body += fill.size()) {
            open = send_part(std::string_view(fill).substr(0, std::min(fill.size(), kBody - body)));
          }
          written = sent;
          ::close(s);
        });
        Desk& d = desk_at(server.base());
        answer = call(d, command,
                      command == "sync_now" ? std::string("{}")
                                            : R"({"server":")" + server.base() +
                                                  R"(","email":"x@example.org","password":"geheim1234","register":false})");
      }
      EXPECT_FALSE(answer.ok) << c.what << ", " << command;
      EXPECT_EQ(answer.body, c.shown) << c.what << ", " << command;
      EXPECT_LT(written.load(), size_t{40} << 20) << c.what << ", " << command;
    }
  }
}

// A reply of success 300 MB long, with its length announced or chunked, to
// a request whose answer has no reason to be large: the desk stops reading
// soon after its cap and says so; the store keeps what it had.
TEST_F(FailureTexts, AHugeReplyOfSuccessIsNotReadWhole) {
  constexpr size_t kBody = size_t{300} << 20;
  const std::string login = R"(","email":"x@example.org","password":"geheim1234","register":)";
  const struct {
    const char* command;
    std::string args;  // "{}" stands for the server's address
  } requests[] = {
      {"account_login", R"({"server":"{})" + login + "false}"},
      {"account_login", R"({"server":"{})" + login + "true}"},
      {"server_request", R"({"method":"GET","path":"/api/spaces"})"},
      {"server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Reise"}})"},
      {"server_request", R"({"method":"GET","path":"/api/calendar"})"},
      {"leave_space", R"({"id":"s1"})"},
      {"share_note", R"({"id":"n-1"})"},
  };
  for (const bool announced : {true, false}) {
    for (const auto& r : requests) {
      const std::string what = std::string(r.command) + " " + r.args + (announced ? ", announced" : ", chunked");
      std::atomic<size_t> written{0};
      commands::Answer answer;
      std::string token;
      {
        LoopbackListener server([&](int s) {
          read_request(s);
          const std::string head =
              announced ? "Content-Length: " + std::to_string(kBody) : std::string("Transfer-Encoding: chunked");
          std::string part(1 << 20, ' ');
          if (!announced) part = "100000\r\n" + part + "\r\n";
          bool open = send_all(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head +
                                      "\r\nConnection: close\r\n\r\n");
          for (size_t body = 0; open && body < kBody; body += size_t{1} << 20) {
            open = send_all(s, part);
            if (open) written += size_t{1} << 20;
          }
          ::close(s);
        });
        Desk& d = desk_at(server.base());
        d.exec("INSERT INTO notes(id, notebook_id, title, content, created_at, updated_at, dirty) SELECT 'n-1', id, "
               "'T', '<p>x</p>', 1, 1, 0 FROM notebooks LIMIT 1");
        std::string args = r.args;
        if (const size_t at = args.find("{}\""); at != std::string::npos) args.replace(at, 2, server.base());
        answer = call(d, r.command, args);
        token = d.text("SELECT value FROM meta WHERE key = 'sync_token'");
      }
      EXPECT_FALSE(answer.ok) << what;
      EXPECT_EQ(answer.body, "Antwort des Servers zu groß (über 4 MB)") << what;
      EXPECT_LT(written.load(), size_t{40} << 20) << what;
      EXPECT_EQ(token, "t") << what;
    }
  }
}

// A sign-in answered with something else than its JSON: the problem named
// in German, the server's bytes marked as its words.
TEST_F(FailureTexts, AnUnreadableAnswerNamesTheProblem) {
  const std::string start = "Die Antwort des Servers ist nicht lesbar: ";
  const std::string advice = " Bitte später erneut versuchen und sonst die Serveradresse prüfen.";
  const std::pair<std::string, std::string> cases[] = {
      {"<html>\x1B[2J\xE2\x80\xAEOK</html>",
       start + "Sie ist kein JSON." + advice + " (Antwort des Servers: „<html>[2JOK</html>“)"},
      {"", start + "Sie ist leer." + advice},
      {R"({"email":"x@example.org"})",
       start + "Das Feld „token“ fehlt." + advice + " (Antwort des Servers: „{\"email\":\"x@example.org\"}“)"},
      {R"({"token":"a","token":"b","email":"x"})",
       start + "Das Feld „token“ steht doppelt." + advice +
           " (Antwort des Servers: „{\"token\":\"a\",\"token\":\"b\",\"email\":\"x\"}“)"},
      {R"({"token":"t","email":["\u202eböse"]})",
       start + "Ein Wert hat nicht die erwartete Form." + advice +
           " (Antwort des Servers: „{\"token\":\"t\",\"email\":[\"\\u202eböse\"]}“)"},
      {R"(["\u202e"])", start + "Ein Wert hat nicht die erwartete Form." + advice +
                            " (Antwort des Servers: „[\"\\u202e\"]“)"},
  };
  for (const auto& [body, want] : cases) {
    auto server = answering(200, body);
    Desk& d = new_desk();
    auto in = call(d, "account_login",
                   R"({"server":")" + server.base() + R"(","email":"x@example.org","password":"geheim1234","register":false})");
    EXPECT_FALSE(in.ok) << body;
    EXPECT_EQ(in.body, want) << body;
  }
}

// A 401 ends the session with one text, whatever the server says.
TEST_F(FailureTexts, ARefusedTokenSignsOutWithOneText) {
  for (const std::string& body : {std::string(R"({"error":"token \u202Eungültig"})"), std::string("<html>401</html>"),
                                 std::string()}) {
    auto server = answering(401, body);
    Desk& d = desk_at(server.base());
    auto sync = call(d, "sync_now");
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.body, kSessionExpiredText) << body;
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 0) << body;
  }
}

// The status tells a session the server ended from a sign-out, until the
// next login or the user's own logout.
TEST_F(FailureTexts, TheStatusSaysTheSessionEndedUntilLoginOrLogout) {
  auto refusing = answering(401, "");
  auto granting = answering(200, R"({"token":"t2","email":"x@example.org"})");
  auto ended = [&](Desk& desk) {
    auto status = call(desk, "account_status");
    EXPECT_TRUE(status.ok) << status.body;
    const auto v = nlohmann::json::parse(status.body);
    return v.contains("sessionEnded") ? v["sessionEnded"].dump() : std::string("-");
  };
  Desk& d = desk_at(refusing.base());
  EXPECT_EQ(ended(d), "-");
  struct Case {
    const char* what;
    std::function<void()> clear;
  };
  const Case cases[] = {
      {"logout", [&] { EXPECT_TRUE(call(d, "account_logout").ok); }},
      {"login",
       [&] {
         auto in = call(d, "account_login", R"({"server":")" + granting.base() +
                                                R"(","email":"x@example.org","password":"geheim1234","register":false})");
         EXPECT_TRUE(in.ok) << in.body;
         EXPECT_EQ(nlohmann::json::parse(in.body).contains("sessionEnded"), false) << in.body;
       }},
  };
  for (const auto& c : cases) {
    d.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('sync_token', 't')");
    EXPECT_FALSE(call(d, "sync_now").ok) << c.what;
    EXPECT_EQ(ended(d), "true") << c.what;
    c.clear();
    EXPECT_EQ(ended(d), "-") << c.what;
    // Gone from the store, so no later sign-out shows it.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_session_ended'"), 0) << c.what;
  }
}

// The stored account, to see that a failed or cancelled sign-in leaves it.
std::string stored_account(Desk& d) {
  return d.text(
      "SELECT group_concat(key || '=' || value, ';') FROM "
      "(SELECT key, value FROM meta WHERE key LIKE 'sync%' ORDER BY key)");
}

// A refused sign-in or registration (the shared table): the program's
// sentence says what to check, the server's words follow it, marked, and the
// account stored before stays.
TEST_F(FailureTexts, ARefusedSignInSaysWhatToCheckBeforeTheServersWords) {
  std::ifstream in(shared_fixture("server_words.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object());
  ASSERT_FALSE(table["signIn"].empty());
  for (const auto& c : table["signIn"]) {
    const std::string about = c["about"].get<std::string>();
    auto server = answering(c["status"].get<int>(), nlohmann::json{{"error", c["said"].get<std::string>()}}.dump());
    Desk& d = desk_at(server.base());
    const std::string before = stored_account(d);
    auto answer = call(d, "account_login",
                       nlohmann::json{{"server", server.base()},
                                      {"email", "neu@example.org"},
                                      {"password", "geheim1234"},
                                      {"register", c["register"].get<bool>()}}
                           .dump());
    EXPECT_FALSE(answer.ok) << about;
    EXPECT_EQ(answer.body, c["text"].get<std::string>()) << about;
    // The program's sentence first, the server's words only after it.
    EXPECT_EQ(answer.body.substr(0, c["own"].get<std::string>().size()), c["own"].get<std::string>()) << about;
    EXPECT_EQ(stored_account(d), before) << about;
  }
}

// A server that accepts the sign-in's request and never answers it: the
// page's cancel ends the sign-in at once, with "Abgebrochen", and the
// account stored before stays. A cancel that arrives before its sign-in
// starts ends it before it connects.
TEST_F(FailureTexts, ACancelEndsASignInToAServerThatNeverAnswers) {
  std::atomic<int> requests{0};
  LoopbackListener hanging([&](int c) {
    read_request(c);
    ++requests;
    // Holds the connection until the client lets it go.
    char b;
    while (::recv(c, &b, 1, 0) > 0) {
    }
    ::close(c);
  });
  Desk& d = desk_at(hanging.base());
  const std::string before = stored_account(d);
  const auto login_args = [&](const char* attempt) {
    return nlohmann::json{{"server", hanging.base()},
                          {"email", "neu@example.org"},
                          {"password", "geheim1234"},
                          {"register", false},
                          {"attempt", attempt}}
        .dump();
  };
  auto answered = std::async(std::launch::async, [&] { return call(d, "account_login", login_args("a1")); });
  for (int i = 0; i < 1000 && requests.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(requests.load(), 1);
  EXPECT_EQ(call(d, "cancel_login", R"({"attempt":"a1"})"), (commands::Answer{true, "null"}));
  // Far below the transfer's own limits.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answered.get(), (commands::Answer{false, "Abgebrochen"}));
  EXPECT_EQ(stored_account(d), before);
  // The page was told when the request had gone out.
  const std::pair<std::string, std::string> sent{"login-phase", R"({"attempt":"a1","phase":"waiting"})"};
  EXPECT_EQ(std::count(d.shell->events.begin(), d.shell->events.end(), sent), 1);

  // The shells raise the flag as the cancel arrives, before its turn.
  commands::Context ctx{d.shell.get(), d.state.get()};
  commands::announce(ctx, commands::Request::json("cancel_login", R"({"attempt":"a2"})", {}));
  EXPECT_EQ(call(d, "account_login", login_args("a2")), (commands::Answer{false, "Abgebrochen"}));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(stored_account(d), before);

  // Another attempt is not touched by an earlier one's cancel.
  auto granting = answering(200, R"({"token":"t2","email":"neu@example.org"})");
  auto in = call(d, "account_login",
                 nlohmann::json{{"server", granting.base()},
                                {"email", "neu@example.org"},
                                {"password", "geheim1234"},
                                {"register", false},
                                {"attempt", "a3"}}
                     .dump());
  EXPECT_TRUE(in.ok) << in.body;
  EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_token'"), "t2");
}

// Each failure of the transfer the way libcurl meets it, with German words in
// the brackets.
TEST(TransferTexts, GermanDetails) {
  uint16_t closed_port = 0;
  {
    LoopbackListener gone([](int c) { ::close(c); });
    closed_port = static_cast<uint16_t>(std::stoi(gone.base().substr(gone.base().rfind(':') + 1)));
  }
  LoopbackListener silent([](int c) {
    read_request(c);
    ::close(c);
  });
  LoopbackListener resetting([](int c) {
    read_request(c);
    const linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
  });
  LoopbackListener no_http([](int c) {
    read_request(c);
    send_all(c, "kein http\r\n\r\n");
    ::close(c);
  });
  LoopbackListener slow([](int c) {
    read_request(c);
    // Waits until the client gives up.
    char b;
    (void)::recv(c, &b, 1, 0);
    ::close(c);
  });
  const std::string unreachable = kServerUnreachableText;
  const std::string broken = "Die Verbindung zum Server wurde unterbrochen. Bitte erneut versuchen.";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
       unreachable + " (keine Verbindung zu 127.0.0.1, Port " + std::to_string(closed_port) +
           ": Verbindung abgelehnt)"},
      {silent.base() + "/", broken + " (der Server hat die Verbindung ohne Antwort geschlossen)"},
      {resetting.base() + "/", broken + " (Empfang von 127.0.0.1 fehlgeschlagen: Verbindung vom Server zurückgesetzt)"},
      {no_http.base() + "/", "Der Server antwortet unverständlich. Bitte später erneut versuchen. (die Antwort ist kein HTTP)"},
  };
  auto client = sync::HttpClient::create();
  ASSERT_TRUE(client.ok());
  for (const auto& [url, want] : cases) {
    sync::HttpRequest r;
    r.url = url;
    r.ceiling = std::chrono::seconds(5);
    auto got = client->send(r);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().description, want) << url;
  }
  sync::HttpRequest r;
  r.url = slow.base() + "/";
  r.ceiling = std::chrono::milliseconds(300);
  auto got = client->send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().description, std::string(kServerTimeoutText) + " (keine Antwort von 127.0.0.1 nach 0,3 s)");

  // Failures without a handle name no address.
  EXPECT_EQ(sync::transfer_failure_text(nullptr, 6),
            "Der Server wurde nicht gefunden. Bitte Adresse und Internetverbindung prüfen. (Name des Servers unbekannt)");
  EXPECT_EQ(sync::transfer_failure_text(nullptr, 35),
            "Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte Adresse und Systemzeit prüfen. "
            "(TLS-Handshake mit dem Server fehlgeschlagen)");
}

}  // namespace
}  // namespace pelvarix::testing
