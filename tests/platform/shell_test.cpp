/*
 * Tests the shell's window-free decisions: which IPC senders, command names, shell commands,
 * opener URLs, navigations and media requests are accepted. It also covers how percent-encoded
 * paths and file URIs decode and how listen, unlisten, open_url and dialog arguments are parsed.
 * The rest covers the dropped-file list, the WebKit version gate, the command thread's ordering
 * and shutdown, and the secret store's fallback without a session bus. Two tests read JSON tables
 * from the shared fixtures, so this code and the other test that uses them must agree on each row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/call.h"
#include "app/platform/command_thread.h"
#include "tests/commands/log_capture.h"
#include "app/platform/drop.h"
#include "app/platform/ipc.h"
#include "app/secrets/secret_service.h"
#include "app/state/app_state.h"
#include "app/window/runtime_check.h"
#include "core/util/escapes.h"
#include "tests/test_support.h"

namespace pelvarix::platform {
namespace {

// A failed parse is recorded by EXPECT_TRUE and returns an empty Value, so the calling test keeps
// running.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value{};
}

TEST(ShellIpc, SenderCheck) {
  const auto none = std::nullopt;
  EXPECT_TRUE(ipc_sender_allowed(true, "pelvarix://localhost/", none, "pelvarix://localhost/"));
  EXPECT_TRUE(ipc_sender_allowed(true, "pelvarix://localhost/#note=1", "pelvarix://localhost", none));
  EXPECT_TRUE(ipc_sender_allowed(true, "pelvarix://localhost", "pelvarix://localhost", "pelvarix://localhost/x"));
  // Not the main view, or its page elsewhere.
  EXPECT_FALSE(ipc_sender_allowed(false, "pelvarix://localhost/", "pelvarix://localhost", none));
  EXPECT_FALSE(ipc_sender_allowed(true, "https://example.com/", "pelvarix://localhost", none));
  // The host is compared whole: a host that only begins with "localhost" is refused, here and for
  // the referrer below.
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost.evil/", "pelvarix://localhost", none));
  EXPECT_FALSE(ipc_sender_allowed(true, "", "pelvarix://localhost", none));
  // A foreign or opaque origin, whatever the referrer says.
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", "null", "pelvarix://localhost/"));
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", "att://localhost", none));
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", "https://example.com", none));
  // No sender named at all, or a foreign referrer.
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", none, none));
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", none, "about:srcdoc"));
  EXPECT_FALSE(ipc_sender_allowed(true, "pelvarix://localhost/", none, "pelvarix://localhostx/"));
}

TEST(ShellIpc, CommandNames) {
  // The "/__ipc/" prefix is stripped and the rest is percent-decoded. An empty name, another
  // prefix, a broken escape or non-UTF-8 bytes give no command.
  EXPECT_EQ(command_from_ipc_path("/__ipc/list_notes"), "list_notes");
  EXPECT_EQ(command_from_ipc_path("/__ipc/plugin%3Aevent%7Clisten"), "plugin:event|listen");
  EXPECT_EQ(command_from_ipc_path("/__ipc/gr%C3%BC%C3%9Fe"), "grüße");
  EXPECT_FALSE(command_from_ipc_path("/__ipc/"));
  EXPECT_FALSE(command_from_ipc_path("/ipc/list_notes"));
  EXPECT_FALSE(command_from_ipc_path("/__ipc/bad%2"));
  EXPECT_FALSE(command_from_ipc_path("/__ipc/bad%zz"));
  EXPECT_FALSE(command_from_ipc_path("/__ipc/%ff"));  // not UTF-8
  // json_string escapes the quotes and the newline and wraps the result in quotes as a JSON string
  // literal.
  EXPECT_EQ(json_string("Nicht gefunden: \"x\"\n"), R"("Nicht gefunden: \"x\"\n")");
}

// The core decoder's answer, refused when it is not UTF-8.
TEST(ShellIpc, PercentDecodeUtf8) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gr%C3%BC%C3%9Fe", "grüße"}, {"a%2Fb", "a/b"},        {"", ""},
      {"bad%2", std::nullopt},      {"bad%zz", std::nullopt}, {"%ff", std::nullopt},
      {"%C3", std::nullopt},        {"\xFF", std::nullopt},   {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, want] : cases) {
    // percent_decode_utf8 also refuses results that are not UTF-8, such as a lone %C3, a raw 0xFF
    // byte or %ff. It accepts %00 as a single NUL byte.
    EXPECT_EQ(percent_decode_utf8(in), want) << in;
    if (want) {
      // Compared with the core decoder only where decoding succeeds; for refused input the core's
      // answer is not pinned down.
      EXPECT_EQ(pelvarix::percent_decode(in), want) << in;
    }
  }
}

TEST(ShellIpc, ShellCommandAllowList) {
  EXPECT_EQ(allowed_shell_command("plugin:event|listen"), ShellCommand::Listen);
  EXPECT_EQ(allowed_shell_command("plugin:event|unlisten"), ShellCommand::Unlisten);
  EXPECT_EQ(allowed_shell_command("plugin:dialog|open"), ShellCommand::DialogOpen);
  EXPECT_EQ(allowed_shell_command("plugin:dialog|save"), ShellCommand::DialogSave);
  EXPECT_EQ(allowed_shell_command("plugin:opener|open_url"), ShellCommand::OpenUrl);
  EXPECT_EQ(allowed_shell_command("plugin:drop|files"), ShellCommand::DroppedFiles);
  for (const char* refused : {"plugin:drop|offer", "plugin:event|emit", "plugin:window|close", "plugin:opener|open_path",
                              "plugin:dialog|message", "plugin:notification|notify", "plugin:Event|listen"}) {
    // Matching is exact and case-sensitive, so "plugin:Event|listen" is refused. Each refused name
    // still counts as a shell command name, unlike list_notes.
    EXPECT_FALSE(allowed_shell_command(refused)) << refused;
    EXPECT_TRUE(is_shell_command_name(refused)) << refused;
  }
  EXPECT_FALSE(is_shell_command_name("list_notes"));
  EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(ShellDrop, LocalPathsOfUris) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///home/anna/Notizen.enex", "/home/anna/Notizen.enex"},
      {"FILE:///tmp/a%20b%C3%A4.md", "/tmp/a bä.md"},
      {"file://localhost/srv/x.txt", "/srv/x.txt"},
      {"file://rechner/srv/x.txt", std::nullopt},
      {"file:relative.txt", std::nullopt},
      {"https://example.org/a.enex", std::nullopt},
      {"file:///tmp/%ff.txt", std::nullopt},   // not UTF-8
      {"file:///tmp/a%00b", std::nullopt},
      {"file:///tmp/a.txt?x", std::nullopt},
      {"file:///tmp/kaputt%2", std::nullopt},
  };
  // The scheme may be in any case, and the host must be empty or localhost. The path is
  // percent-decoded. A relative URI, another scheme, non-UTF-8, a NUL byte, a query or a broken
  // escape gives nullopt.
  for (const auto& [uri, path] : cases) EXPECT_EQ(local_path_of_uri(uri), path) << uri;
}

TEST(ShellDrop, TheLatestDragsFilesOnce) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "große Liste.enex", std::string(1234, 'x'));
  testing::write_file(tmp.path() / "b.md", "# B");
  const std::string dir = tmp.path().string();
  DroppedFiles dropped;
  // take_json answers "[]" before anything was offered.
  EXPECT_EQ(dropped.take_json(), "[]");
  dropped.offer({"file://" + dir + "/b.md"});
  // A later drag replaces the earlier one; other URIs and vanished files are left out.
  dropped.offer({"file://" + dir + "/gro%C3%9Fe%20Liste.enex", "https://example.org/x", "file://" + dir + "/weg.txt",
                 "file://" + dir + "/b.md"});
  // The second offer replaced the first. It kept only file URIs of existing files, in the order
  // offered, so b.md appears once, second.
  const json::Value listed = parse(dropped.take_json());
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.items[0].find("path")->s, dir + "/große Liste.enex");
  EXPECT_EQ(listed.items[0].find("name")->s, "große Liste.enex");
  // The size may come back as either an unsigned or a signed JSON integer, and both are read as
  // int64_t.
  const auto size = [](const json::Value& v) { return v.kind == json::Value::Kind::UInt ? static_cast<int64_t>(v.u) : v.i; };
  EXPECT_EQ(size(*listed.items[0].find("size")), 1234);
  EXPECT_EQ(listed.items[1].find("name")->s, "b.md");
  EXPECT_EQ(size(*listed.items[1].find("size")), 3);
  // take_json empties the list, so a second call gives "[]".
  EXPECT_EQ(dropped.take_json(), "[]");
}

// The command a path names: the shared table of tests/fixtures/ipc_paths.json,
// which the dev host's test sends to the dev host.
TEST(ShellIpc, CommandPathsOfTheSharedTable) {
  std::ifstream in(testing::shared_fixture("ipc_paths.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value, and the is_object check below fails on
  // it.
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["paths"].is_array());
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(table["paths"].empty());
  for (const auto& c : table["paths"]) {
    const std::string path = c["path"].get<std::string>();
    // A null command in a row means the path must give no command.
    const auto want = c["command"].is_null() ? std::nullopt : std::optional<std::string>(c["command"].get<std::string>());
    EXPECT_EQ(command_from_ipc_path(path), want) << path;
  }
}

// What reaches the opener: the shared table of tests/fixtures/attachment_open.json.
TEST(ShellIpc, OpenerUrlDropsMailAttachments) {
  std::ifstream in(testing::shared_fixture("attachment_open.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["openerUrl"].is_array());
  for (const auto& c : table["openerUrl"]) {
    // Each row's url must come out of url_for_opener as its "opened" value.
    EXPECT_EQ(url_for_opener(c["url"].get<std::string>()), c["opened"].get<std::string>()) << c["url"];
  }
}

TEST(ShellIpc, OpenerScope) {
  for (const char* ok :
       {"mailto:a@b.de?subject=Hallo&body=x", "tel:+49301234", "http://example.com", "https://example.com/a?b#c"})
    EXPECT_TRUE(url_in_opener_scope(ok)) << ok;
  for (const char* no : {"note:123", "file:///etc/passwd", "att:abc", "javascript:alert(1)", "HTTPS://x", "ftp://x", "",
                         "mailto", "smb://host/share"})
    EXPECT_FALSE(url_in_opener_scope(no)) << no;
  EXPECT_EQ(url_refused_text("file:///etc"), "Not allowed to open url file:///etc");
  auto a = read_open_url_args("plugin:opener|open_url", parse(R"({"url":"https://x.de","with":null})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().url, "https://x.de");
  // A null "with" means no program is named; any string sets with_program.
  EXPECT_FALSE(a.value().with_program);
  EXPECT_TRUE(read_open_url_args("plugin:opener|open_url", parse(R"({"url":"https://x.de","with":"sh"})"))
                  .value()
                  .with_program);
  pelvarix::testing::LogCapture log;
  // The caller gets only the generic kInvalidArgsText, while the log line names the command and
  // the missing field.
  EXPECT_EQ(read_open_url_args("plugin:opener|open_url", parse("{}")).error(), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `plugin:opener|open_url`: invalid args `url`: missing field `url`"});
}

TEST(ShellIpc, EventListeners) {
  EventListeners l;
  // Ids are distinct across events, and for_event lists listeners in the order they were
  // registered.
  const uint32_t a = l.listen("data-changed", 7);
  const uint32_t b = l.listen("reminder", 8);
  const uint32_t c = l.listen("data-changed", 9);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  ASSERT_EQ(l.for_event("data-changed").size(), 2u);
  EXPECT_EQ(l.for_event("data-changed")[1].handler, 9u);
  l.unlisten("reminder", a);  // the wrong event removes nothing
  EXPECT_EQ(l.for_event("data-changed").size(), 2u);
  // Removal needs both the event and the id to match.
  l.unlisten("data-changed", a);
  ASSERT_EQ(l.for_event("data-changed").size(), 1u);
  EXPECT_EQ(l.for_event("data-changed")[0].id, c);
  l.clear();
  EXPECT_TRUE(l.for_event("reminder").empty());

  auto args =
      read_listen_args("plugin:event|listen", parse(R"({"event":"data-changed","target":{"kind":"Any"},"handler":3})"));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value().event, "data-changed");
  EXPECT_EQ(args.value().handler, 3u);
  // The event name must pass valid_event_name, and handler must be present and not negative.
  EXPECT_FALSE(read_listen_args("plugin:event|listen", parse(R"({"event":"a b","handler":3})")).ok());
  EXPECT_FALSE(read_listen_args("plugin:event|listen", parse(R"({"event":"x","handler":-1})")).ok());
  EXPECT_FALSE(read_listen_args("plugin:event|listen", parse(R"({"event":"x"})")).ok());
  auto un = read_unlisten_args("plugin:event|unlisten", parse(R"({"event":"reminder","eventId":12})"));
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(un.value().event_id, 12u);
  // Colon, slash, dash, underscore and digits pass. An empty name or one with a dot is refused.
  EXPECT_TRUE(valid_event_name("plugin:x/y-z_1"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("a.b"));
}

TEST(ShellIpc, DialogOptions) {
  // Options sit under an "options" object. Without one the defaults apply, and a null title is
  // accepted.
  auto o = read_dialog_options("plugin:dialog|open", parse(R"({"options":{"multiple":true,
      "title":"Dateien importieren", "filters":[{"name":"Notizen & Dateien","extensions":["enex","md"]},
      {"name":"Alle Dateien","extensions":["*"]}]}})"));
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_TRUE(o.value().multiple);
  EXPECT_FALSE(o.value().directory);
  EXPECT_EQ(o.value().title, "Dateien importieren");
  ASSERT_EQ(o.value().filters.size(), 2u);
  EXPECT_EQ(o.value().filters[0].extensions, (std::vector<std::string>{"enex", "md"}));
  auto save = read_dialog_options("plugin:dialog|save", parse(R"({"options":{"title":"Als ENEX exportieren",
      "defaultPath":"Pelvarix-Export.enex","filters":[{"name":"ENEX","extensions":["enex"]}]}})"));
  ASSERT_TRUE(save.ok());
  EXPECT_EQ(save.value().default_path, "Pelvarix-Export.enex");
  EXPECT_TRUE(read_dialog_options("plugin:dialog|open", parse("{}")).ok());
  EXPECT_TRUE(read_dialog_options("plugin:dialog|open", parse(R"({"options":{"directory":true,"title":null}})"))
                  .value()
                  .directory);
  EXPECT_FALSE(read_dialog_options("plugin:dialog|open", parse(R"({"options":{"multiple":"ja"}})")).ok());
  // A wrongly typed field or a filter without extensions makes the whole call fail.
  EXPECT_FALSE(read_dialog_options("plugin:dialog|open", parse(R"({"options":{"filters":[{"name":"x"}]}})")).ok());

  // Builds a case-insensitive glob: each letter becomes a bracket pair of both cases, digits stay,
  // and "*" passes unchanged.
  EXPECT_EQ(extension_pattern("enex"), "*.[eE][nN][eE][xX]");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("*"), "*");
  // No paths give "null". In single mode one path becomes a JSON string; in multiple mode even one
  // path becomes an array.
  EXPECT_EQ(dialog_answer_json({}, true), "null");
  EXPECT_EQ(dialog_answer_json({"/a/b ä.md"}, false), R"("/a/b ä.md")");
  EXPECT_EQ(dialog_answer_json({"/a", "/b"}, true), R"(["/a","/b"])");
  EXPECT_EQ(dialog_answer_json({"/a"}, true), R"(["/a"])");
}

TEST(ShellNavigation, Policy) {
  // Defaults are no click, no gesture, button 1 and no Alt, so a bare call tests a navigation the
  // page started itself.
  auto nav = [](std::string_view url, bool click = false, bool gesture = false, unsigned button = 1, bool alt = false) {
    return decide_navigation(NavigationRequest{url, click, gesture, button, alt});
  };
  EXPECT_EQ(nav("pelvarix://localhost/"), Navigation::Allow);
  EXPECT_EQ(nav("pelvarix://localhost/index.html#note=1"), Navigation::Allow);
  EXPECT_EQ(nav("about:srcdoc"), Navigation::Allow);
  for (const char* away : {"https://example.com/", "file:///home/x/Bild.png", "about:blank", "data:text/html,x",
                           "att://localhost/abc", "pelvarix://evil/", "blob:pelvarix://localhost/1"})
    EXPECT_EQ(nav(away), Navigation::Refuse) << away;
  // A clicked link to an allowed address opens in the system's program.
  EXPECT_EQ(nav("https://example.com/", true, true), Navigation::OpenExternally);
  EXPECT_EQ(nav("mailto:a@b.de", true, true, 0), Navigation::OpenExternally);
  EXPECT_EQ(nav("https://example.com/", true, false), Navigation::Refuse);          // no user gesture
  EXPECT_EQ(nav("https://example.com/", true, true, 2), Navigation::Refuse);        // middle button
  EXPECT_EQ(nav("https://example.com/", true, true, 1, true), Navigation::Refuse);  // Alt held
  EXPECT_EQ(nav("file:///etc/passwd", true, true), Navigation::Refuse);
}

TEST(ShellMedia, MicrophoneOnlyForTheAppPage) {
  auto allow = [](std::string_view url, bool audio, bool video = false, bool display = false) {
    return allow_media_capture(MediaRequest{url, audio, video, display});
  };
  // Only an audio-only request from the app page is allowed. Adding video or display, or asking
  // for no audio, is refused.
  EXPECT_TRUE(allow("pelvarix://localhost/", true));
  EXPECT_TRUE(allow("pelvarix://localhost/index.html#note=1", true));
  EXPECT_FALSE(allow("pelvarix://localhost/", false));
  EXPECT_FALSE(allow("pelvarix://localhost/", true, true));         // camera too
  EXPECT_FALSE(allow("pelvarix://localhost/", true, false, true));  // screen
  EXPECT_FALSE(allow("pelvarix://localhost/", false, true));
  for (const char* away : {"https://example.com/", "pelvarix://evil/", "about:blank", "att://localhost/x", ""})
    EXPECT_FALSE(allow(away, true)) << away;
}

TEST(ShellStart, RuntimeVersion) {
  // Accepted from 2.40 up within major version 2, and for any major version 3.
  EXPECT_TRUE(webkit_runtime_supported(2, 40));
  EXPECT_TRUE(webkit_runtime_supported(2, 50));
  EXPECT_TRUE(webkit_runtime_supported(3, 0));
  EXPECT_FALSE(webkit_runtime_supported(2, 38));
  EXPECT_FALSE(webkit_runtime_supported(1, 99));
}

TEST(ShellCommandThread, RunsInOrderOffTheCallersThread) {
  std::vector<int> order;
  std::promise<void> done;
  std::thread::id ran_on;
  {
    CommandThread commands;
    for (int i = 0; i < 50; ++i) {
      commands.submit([&order, i, &ran_on] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
      });
    }
    commands.submit([&done] { done.set_value(); });
    // done is set by the last task submitted, so once it is ready all 50 tasks ahead of it have
    // run.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 50u);
  // Tasks run in submit order, on a thread other than the test's.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ShellCommandThread, SurvivesAThrowingTaskAndDropsTheRestAtTheEnd) {
  std::atomic<int> ran{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  {
    CommandThread commands;
    // A throwing task must not stop later tasks from running.
    commands.submit([] { throw std::runtime_error("kaputt"); });
    commands.submit([&] {
      ++ran;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    });
    commands.submit([&] { ++ran; });
    while (ran.load() == 0) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  }
  // The third task may be dropped when the thread ends at the end of the block, so only one run is
  // required.
  EXPECT_GE(ran.load(), 1);
}

TEST(ShellSecrets, FallsBackToTheMetaTableWithoutASecretService) {
  // No session bus: the Secret Service cannot be reached.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because a later setenv may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  // Points the session bus at a path that does not exist, so the Secret Service cannot be reached.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelvarix-test-bus", 1);
  testing::TempDir tmp;
  auto store = Store::open(tmp.path() / "data");
  ASSERT_TRUE(store.ok());
  state::AppState state(std::move(store).value());
  SecretServiceStore secrets(500, 1000);
  EXPECT_FALSE(secrets.service_available());
  ASSERT_TRUE(secrets.set(state, "mail_password", "geheim").ok());
  auto got = secrets.get(state, "mail_password");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::optional<std::string>("geheim"));
  // Without the service, the secret lands in the store's meta table under "secret." plus its name.
  EXPECT_EQ(state.with_store([](Store& st) { return st.meta_get("secret.mail_password").value(); }),
            std::optional<std::string>("geheim"));
  // Puts the variable back as it was, removing it if it was unset before.
  if (old != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace pelvarix::platform
