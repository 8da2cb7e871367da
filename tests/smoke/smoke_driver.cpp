// Drives the real Pelvarix window through WebKitWebDriver (the WebDriver
// HTTP protocol over libcurl) and checks the shell end to end. Runs inside
// an X server and a private session bus (run-smoke.sh sets both up).
//
// Usage: pelvarix_smoke_driver --binary PROGRAM --data-dir DIR --spare-dir DIR --screenshot FILE
#include <X11/Xlib.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The exact policy header the page must send. run_checks compares the whole header text, so any
// change to the served policy must be made here as well.
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' att: http://att.localhost https: data: blob:; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost att: http://att.localhost https: wss: ws: "
    "blob: data:; media-src 'self' att: http://att.localhost blob: data:; worker-src 'self' blob:; script-src "
    "'self' 'wasm-unsafe-eval' blob:; object-src 'none'; frame-src 'none'";

// Filled from flag pairs in main. server and devhost may stay empty, in which case
// type_across_purge_elsewhere is skipped.
struct Options {
  std::string binary, data_dir, spare_dir, screenshot;
  // The sync server and the dev host that stands in for another device.
  std::string server, devhost;
};

// Counted by check across all steps. main exits with 1 if failures is not zero.
int failures = 0;
int passes = 0;

// Prints one ok or FAIL line per check and flushes at once. The lines then appear in order with
// the output of child processes and are not lost if the driver is later killed.
void check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (ok) {
    ++passes;
    std::printf("ok    %s\n", what.c_str());
  } else {
    ++failures;
    std::printf("FAIL  %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
}

// libcurl write callback: appends each received chunk to the std::string given as WRITEDATA.
// Returning the full byte count tells libcurl the chunk was taken.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// status stays 0 when no HTTP status was received. body is null for an empty reply and a discarded
// value when the text is not JSON.
struct Reply {
  long status = 0;
  json body;
};

// Makes one request on its own easy handle. Every request carries a JSON content type and an
// optional extra header line, bypasses any proxy, and gives up after timeout_s seconds.
Reply http(const std::string& method, const std::string& url, const std::optional<json>& body = std::nullopt,
           long timeout_s = 60, const std::string& header = {}) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init");
  std::string text, payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // POSTFIELDS keeps a pointer into payload rather than a copy, so payload must outlive
  // curl_easy_perform, which it does in this scope.
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  Reply reply;
  // The status is read before cleanup. A transport error throws only after the handle and the
  // header list are freed.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("HTTP ") + method + " " + url + ": " + curl_easy_strerror(rc));
  // Parsing without exceptions: a body that is not JSON becomes a discarded value instead of
  // throwing.
  reply.body = text.empty() ? json() : json::parse(text, nullptr, false);
  return reply;
}

// A WebDriver session on the program's window.
class Session {
 public:
  // Asks the driver to start the program with --automation. The session id from the reply
  // addresses every later call through url.
  Session(std::string base, const std::string& binary) : base_(std::move(base)) {
    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    Reply r = http("POST", base_ + "/session", caps);
    if (r.status != 200) throw std::runtime_error("no session: " + r.body.dump());
    id_ = r.body["value"]["sessionId"].get<std::string>();
    // Raises the script timeout to 60 s, which bounds how long each run waits for its async body.
    http("POST", url("/timeouts"), json{{"script", 60000}});
  }
  // Ends the session when the object goes out of scope. Errors are swallowed because the
  // destructor must not throw, and a 20 s limit keeps shutdown from hanging.
  ~Session() {
    try {
      http("DELETE", url(""), std::nullopt, 20);
    } catch (...) {
    }
  }
  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }

  // Runs an async function body in the page; its result, or the error text.
  json run(const std::string& body, const json& args = json::array()) {
    // The driver passes its callback as the last argument, and args holds the rest. Success
    // resolves as {ok: value}, with undefined turned into null so ok is present, and a rejection
    // resolves as {err: message}.
    const std::string script =
        "const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);"
        "(async () => {" +
        body +
        "})().then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e && e.message ? e.message : "
        "e)}));";
    Reply r = http("POST", url("/execute/async"), json{{"script", script}, {"args", args}});
    // A WebDriver-level failure is folded into the same {err: ...} shape, so callers need only
    // test for ok.
    if (r.status != 200) return json{{"err", "WebDriver: " + r.body.dump()}};
    return r.body["value"];
  }
  Reply post(const std::string& path, const json& body) { return http("POST", url(path), body); }
  Reply get(const std::string& path) { return http("GET", url(path)); }

 private:
  std::string base_;
  std::string id_;
};

// Text for failure details: a string as it is, any other value as its JSON dump.
std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Binding to port 0 on loopback lets the system pick a free port, which is read back before the
// socket is closed. The number is then handed to a child to listen on.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// In the child the extra variables are set before exec, and execvp searches PATH. A failed exec
// ends the child with 127, so no second copy of the driver runs on.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  return pid;
}

// The exit status, or nothing when the process outlived the timeout.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Polls every 50 ms without blocking. A process that did not exit normally, such as one killed
    // by a signal, reports 128.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Tries ok every 200 ms until the deadline and once more after it, so a condition met at the very
// end still counts.
bool poll(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ok();
}

// Uses the standard base64 alphabet and skips any other character, such as '=' padding or line
// breaks. bits starts at -8 so a byte comes out once 8 bits have built up: two characters give 12
// bits, one byte out and 4 bits left.
std::vector<unsigned char> base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  unsigned value = 0;
  int bits = -8;
  for (char c : in) {
    const size_t pos = chars.find(c);
    if (pos == std::string::npos) continue;
    value = (value << 6) + static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The parent of a process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  // The command name in stat is in parentheses and may itself hold spaces or ')'. So the fields
  // are read after the last ')': first the state, then the parent pid.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t name_end = line.rfind(')');
  // A vanished process gives an empty line and so 0.
  if (name_end == std::string::npos || name_end + 2 > line.size()) return 0;
  std::istringstream rest(line.substr(name_end + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Compares the resolved executable with target. A process whose exe link cannot be read counts as
// not running it.
bool runs_binary(pid_t pid, const fs::path& target) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) == target && !ec;
}

// The processes below `ancestor` that run the program's executable: the
// copies this test started, not others elsewhere on the machine.
std::vector<pid_t> started_copies(const std::string& binary, pid_t ancestor) {
  std::error_code ec;
  const fs::path target = fs::canonical(binary, ec);
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!runs_binary(pid, target)) continue;
    // Walks up the parents for at most 64 hops, stopping at pid 1 or at a parent that is gone (0).
    // Only copies below ancestor are listed, which leaves out the copy held by other_copy, a
    // direct child of this driver.
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 64; p = parent_of(p), ++hops) {
      if (p == ancestor) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// True while one of these processes still runs the program.
bool still_running(const std::vector<pid_t>& pids, const std::string& binary) {
  // The path is resolved once. A pid counts only while it still runs the same executable, so a pid
  // reused by another program does not.
  std::error_code ec;
  const fs::path target = fs::canonical(binary, ec);
  return std::any_of(pids.begin(), pids.end(), [&](pid_t pid) { return runs_binary(pid, target); });
}

// Another copy of the program on the machine: its executable, held at its
// first instruction. Nothing when the system does not allow it.
std::optional<pid_t> other_copy(const std::string& binary) {
  // PTRACE_TRACEME makes the child stop at its exec. A process running the program's executable
  // then exists while the program itself executes nothing.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  // Only a child stopped by the exec trap is kept. Otherwise the child is killed and reaped, and
  // the caller goes on without it.
  if (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// The first window below `w` whose title is `title`.
Window find_window(Display* d, Window w, const std::string& title) {
  // Searches depth-first: the window's own name first, then each child in turn until one matches.
  // Answers 0 when none matches or the tree cannot be read.
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// Asks a window to close, as a window manager's close button does.
void close_window(Display* d, Window w) {
  // A WM_DELETE_WINDOW client message leaves the closing to the program's own handling, unlike
  // destroying the window.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// The X screen's size, or nothing without a display.
std::optional<std::pair<int, int>> screen_size() {
  // Opens and closes its own display connection on each call, so it needs nothing from the caller.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const std::pair<int, int> size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  return size;
}

// Whether the window's rectangle (a WebDriver answer) lies on the screen.
bool fits_screen(const json& rect) {
  const auto screen = screen_size();
  if (!screen || !rect.is_object()) return false;
  // A missing or non-numeric field reads -1, which fails the bounds below.
  const auto num = [&](const char* key) { return rect.contains(key) && rect[key].is_number() ? rect[key].get<int>() : -1; };
  const int x = num("x"), y = num("y"), w = num("width"), h = num("height");
  // On a 1280x800 screen, for example, x 600 with width 1600 fails, since 2200 > 1280.
  return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= screen->first && y + h <= screen->second;
}

// The screen size for check names, such as 1280x800.
std::string screen_text() {
  const auto screen = screen_size();
  return screen ? std::to_string(screen->first) + "x" + std::to_string(screen->second) : "no screen";
}

// The checks of the first session, in order. The note made by create_note is where the attachment
// goes, and the last step takes the focus away before a second start.
void run_checks(Session& s, const Options& o) {
  // The page is up, on the app origin, with the bridge.
  const bool ready = poll(
      [&] {
        json v = s.run(
            "return document.readyState === 'complete' && location.href.startsWith('pelvarix://localhost/') && "
            "typeof window.__PELVARIX_BRIDGE__ === 'object';");
        // Comparing with true keeps polling both on an err answer and on a false condition.
        return v.contains("ok") && v["ok"] == true;
      },
      std::chrono::seconds(30));
  check(ready, "page loads on pelvarix://localhost/ with the bridge");

  // The first window, with nothing stored, fits the screen.
  const Reply first_rect = s.get("/window/rect");
  // Read before anything is stored, so this is the program's first placement.
  check(fits_screen(first_rect.body["value"]), "the first window fits the " + screen_text() + " screen",
        first_rect.body.dump());
  // Without the page and bridge none of the remaining checks could run, so they are skipped.
  if (!ready) return;

  // The content-security policy: sent with the page and enforced.
  json csp = s.run("const r = await fetch('/'); return r.headers.get('content-security-policy');");
  // value with a null default keeps a missing ok from throwing in the comparison.
  check(csp.value("ok", json()) == kCsp, "page is served with the content-security policy", str(csp));
  json inline_script = s.run(R"JS(
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
    const el = document.createElement('script');
    el.textContent = 'window.__smokeInline = true;';
    document.head.append(el);
    for (let i = 0; i < 100 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    return { ran: window.__smokeInline === true, seen };
  )JS");
  // The inline script waited up to 5 s (100 × 50 ms) for a violation event. Blocked means its flag
  // was never set and a script-src violation was seen.
  check(inline_script.contains("ok") && inline_script["ok"]["ran"] == false &&
            inline_script["ok"]["seen"].dump().find("script-src") != std::string::npos,
        "an inline script is blocked by the policy", str(inline_script));

  // Commands round-trip through the bridge.
  json nbs = s.run("return await window.__PELVARIX_BRIDGE__.invoke('list_notebooks', {});");
  // An empty notebook list fails the check.
  check(nbs.contains("ok") && nbs["ok"].is_array() && !nbs["ok"].empty(), "list_notebooks answers the seeded notebook",
        str(nbs));
  json note = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    const made = await b.invoke('create_note', { note: { title: 'Smoke – Grüße', content: '<p>Hallo</p>' } });
    const again = await b.invoke('get_note', { id: made.id });
    return { id: made.id, title: again.title };
  )JS");
  check(note.contains("ok") && note["ok"]["title"] == "Smoke – Grüße", "create_note and get_note round-trip",
        str(note));
  json failures_seen = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    const out = [];
    for (const [cmd, args] of [['no_such_command', {}], ['get_note', {}], ['plugin:window|close', {}],
                               ['plugin:opener|open_url', { url: 'file:///etc/passwd' }]]) {
      try { await b.invoke(cmd, args); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;
  )JS");
  // Four failures of different kinds. Each rejection value must be the bare message string,
  // compared in full, not an error object.
  check(failures_seen.contains("ok") && failures_seen["ok"][0] == "Diese Aktion kennt das Programm nicht." &&
            failures_seen["ok"][1] == "Die Angaben für diese Aktion sind ungültig." &&
            failures_seen["ok"][2] == "Command plugin:window|close not allowed by ACL" &&
            failures_seen["ok"][3] == "Not allowed to open url file:///etc/passwd",
        "failures reject with the message string unchanged", str(failures_seen));
  // With no drag in progress the drop command must answer an empty array.
  json dropped = s.run("return await window.__PELVARIX_BRIDGE__.invoke('plugin:drop|files', {});");
  check(dropped.contains("ok") && dropped["ok"] == json::array(), "plugin:drop|files answers no files without a drag",
        str(dropped));
  json limits_seen = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    let deep = 1;
    for (let i = 0; i < 200; i++) deep = [deep];
    const out = [];
    for (const [cmd, args] of [['get_note', { id: 'x'.repeat(2 << 20) }], ['create_note', { note: deep }]]) {
      try { await b.invoke(cmd, args); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;
  )JS");
  // A 2 MiB id is over the 1 MiB request limit, and 200 nested arrays are past the 128-level depth
  // limit. Each must be refused with its own message.
  check(limits_seen.contains("ok") && limits_seen["ok"][0] == "Die Anfrage an get_note ist zu groß (höchstens 1 MiB)" &&
            limits_seen["ok"][1] == "JSON ist zu tief verschachtelt (mehr als 128 Ebenen)",
        "an oversized or deeply nested request is refused with its German text", str(limits_seen));

  // add_attachment with 1 MiB of bytes and URI-encoded headers; the "att" image loads.
  json att = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    const canvas = document.createElement('canvas');
    canvas.width = 64; canvas.height = 48;
    const g = canvas.getContext('2d');
    g.fillStyle = '#0a84ff'; g.fillRect(0, 0, 64, 48);
    const png = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/png'))).arrayBuffer());
    const bytes = new Uint8Array(1048576);
    bytes.set(png);
    for (let i = png.length; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
    let sum = 0;
    for (const x of bytes) sum = (sum + x) % 1000000007;
    const headers = { 'x-note-id': encodeURIComponent(args[0]), 'x-name': encodeURIComponent('Smoke Bild ä.png'),
                      'x-mime': encodeURIComponent('image/png') };
    const a = await b.invoke('add_attachment', bytes, { headers });
    const url = b.convertFileSrc(a.id, 'att');
    const img = new Image();
    const loaded = await new Promise((r) => {
      img.onload = () => r(img.naturalWidth);
      img.onerror = () => r(-1);
      img.src = url;
    });
    const res = await fetch(url);
    const back = new Uint8Array(await res.arrayBuffer());
    let backSum = 0;
    for (const x of back) backSum = (backSum + x) % 1000000007;
    return { id: a.id, name: a.name, mime: a.mime, size: a.size, url, loaded, status: res.status,
             type: res.headers.get('content-type'), cache: res.headers.get('cache-control'),
             same: back.length === bytes.length && backSum === sum };
  )JS",
                   json::array({note.contains("ok") ? note["ok"]["id"] : json("")}));
  // On failure a refers to the whole answer, so the checks read null fields instead of throwing,
  // and each check also tests for ok.
  const json& a = att.contains("ok") ? att["ok"] : att;
  check(att.contains("ok") && a["name"] == "Smoke Bild ä.png" && a["mime"] == "image/png" && a["size"] == 1048576,
        "add_attachment stores 1 MiB with its URI-encoded name", str(att));
  check(att.contains("ok") && a["loaded"] == 64, "the att:// image loads", str(att));
  check(att.contains("ok") && a["status"] == 200 && a["type"] == "image/png" &&
            a["cache"] == "max-age=31536000, immutable" && a["same"] == true,
        "att:// answers the same bytes with its headers", str(att));
  if (att.contains("ok")) {
    std::error_code ec;
    // Attachments are stored under data_dir/attachments by their id, and the file must hold the
    // full 1 MiB.
    const auto size = fs::file_size(fs::path(o.data_dir) / "attachments" / str(a["id"]), ec);
    check(!ec && size == 1048576, "the attachment file lies in the data folder");
  }

  // Events reach the page: "data-changed" raised on a worker, "reminder" from reminder_check.
  json events = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    const got = [];
    const listen = async (event) => {
      const handler = b.transformCallback((e) => got.push({ event: e.event, payload: e.payload }));
      return b.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
    };
    const dataId = await listen('data-changed');
    await listen('reminder');
    const due = await b.invoke('create_note',
      { note: { title: 'Fällig', content: '<p>x</p>', reminderAt: Date.now() - 60000 } });
    await b.invoke('plugin:event|emit', { event: 'data-changed', payload: null });
    await b.invoke('reminder_check', {});
    const both = () => got.some((g) => g.event === 'data-changed') && got.some((g) => g.event === 'reminder');
    for (let i = 0; i < 250 && !both(); i++) await new Promise((r) => setTimeout(r, 100));
    b.unregisterListener('data-changed', dataId);
    await b.invoke('plugin:event|unlisten', { event: 'data-changed', eventId: dataId });
    const before = got.length;
    await b.invoke('plugin:event|emit', { event: 'data-changed', payload: null });
    await new Promise((r) => setTimeout(r, 500));
    return { got, due: due.id, after: got.length - before };
  )JS");
  // Each flag is set only by an event with the expected payload: null for data-changed, and for
  // reminder the due note's id and title.
  bool data_changed = false, reminder = false;
  if (events.contains("ok")) {
    for (const auto& g : events["ok"]["got"]) {
      if (g["event"] == "data-changed" && g["payload"].is_null()) data_changed = true;
      if (g["event"] == "reminder" && g["payload"].is_object() && g["payload"]["id"] == events["ok"]["due"] &&
          g["payload"]["title"] == "Fällig")
        reminder = true;
    }
  }
  check(data_changed, "a \"data-changed\" event reaches the page", str(events));
  check(reminder, "a \"reminder\" event carries the note summary", str(events));
  // after counts events that came in during the 500 ms after unlistening and emitting again. Any
  // such event means delivery went on.
  check(events.contains("ok") && events["ok"]["after"] == 0, "an unlistened event is no longer delivered", str(events));

  // A request from a foreign origin (a sandboxed frame) is refused and never run.
  json frame = s.run(R"JS(
    const f = document.createElement('iframe');
    f.id = 'smoke-frame';
    f.sandbox = 'allow-scripts';
    f.srcdoc = '<p>fremd</p>';
    document.body.append(f);
    await new Promise((r) => setTimeout(r, 500));
    return document.querySelectorAll('iframe').length;
  )JS");
  // Switches WebDriver into the sandboxed frame (index 0), whose origin is opaque, so the next run
  // sends its requests from there. /frame/parent switches back afterwards.
  Reply to_frame = s.post("/frame", json{{"id", 0}});
  json foreign = s.run(R"JS(
    const out = { origin: String(self.origin), answers: [] };
    const body = new TextEncoder().encode(JSON.stringify({ name: 'Fremd' }));
    for (const extra of [{}, { mode: 'no-cors', referrerPolicy: 'no-referrer' }]) {
      try {
        const r = await fetch('pelvarix://localhost/__ipc/create_stack', Object.assign({ method: 'POST',
          headers: { 'Content-Type': 'text/plain' }, body }, extra));
        out.answers.push(r.type === 'opaque' ? 'opaque' : 'status ' + r.status);
      } catch (e) {
        out.answers.push('refused');
      }
    }
    return out;
  )JS");
  s.post("/frame/parent", json::object());
  json stacks = s.run("return (await window.__PELVARIX_BRIDGE__.invoke('list_stacks', {})).map((x) => x.name);");
  // Refused means the frame's origin was "null", its first request got no 200, and after switching
  // back no stack named Fremd exists. So the command did not run even through the opaque no-cors
  // fetch.
  check(to_frame.status == 200 && foreign.contains("ok") && foreign["ok"]["origin"] == "null" &&
            foreign["ok"]["answers"].size() == 2 && str(foreign["ok"]["answers"][0]) != "status 200" &&
            stacks.contains("ok") && stacks["ok"].dump().find("Fremd") == std::string::npos,
        "a foreign-origin request is refused before dispatch", str(frame) + " " + str(foreign) + " " + str(stacks));
  // Removes the frame so later lookups and frame index 0 no longer find it.
  s.run("document.getElementById('smoke-frame').remove();");

  // Navigation away from the app origin and new windows never replace the page.
  json where = s.run(R"JS(
    const link = document.createElement('a');
    link.href = 'http://127.0.0.1:65000/weg';
    document.body.append(link);
    link.click();
    location.href = 'http://127.0.0.1:65000/';
    await new Promise((r) => setTimeout(r, 1000));
    link.remove();
    return [location.href, String(window.open('https://example.invalid/'))];
  )JS");
  // A single window handle means window.open made no second window.
  Reply handles = s.get("/window/handles");
  check(where.contains("ok") && str(where["ok"][0]).starts_with("pelvarix://localhost/") && where["ok"][1] == "null" &&
            handles.body["value"].size() == 1,
        "navigation away and new windows are refused", str(where) + " " + handles.body.dump());

  // Moving and resizing the window writes "fenster.json".
  s.post("/window/rect", json{{"x", 40}, {"y", 30}, {"width", 1200}, {"height", 740}});
  std::string saved;
  // The file is written some time after the move, so it is polled for up to 5 s. The last text
  // read is kept for the failure detail.
  poll(
      [&] {
        // Reopened on every try, so each try sees the file's current content.
        std::ifstream in(fs::path(o.data_dir) / "fenster.json");
        std::stringstream text;
        text << in.rdbuf();
        saved = text.str();
        return saved == R"({"x":40,"y":30,"width":1200,"height":740,"maximized":false})";
      },
      std::chrono::seconds(5));
  check(saved == R"({"x":40,"y":30,"width":1200,"height":740,"maximized":false})",
        "moving and resizing writes fenster.json", saved);

  // The open dialog comes up without blocking the page and answers null when it is closed.
  s.run(R"JS(
    window.__smokeDialog = window.__PELVARIX_BRIDGE__
      .invoke('plugin:dialog|open', { options: { title: 'Smoke-Dialog', multiple: true,
        filters: [{ name: 'Notizen', extensions: ['enex', 'md'] }, { name: 'Alle Dateien', extensions: ['*'] }] } })
      .then((v) => ({ answer: v }), (e) => ({ error: e }));
  )JS");
  // The dialog's promise was stored on window. The native dialog can then be found and closed
  // through X while the page keeps answering other scripts.
  Window dialog = 0;
  if (Display* d = XOpenDisplay(nullptr)) {
    // Found by the title passed in the dialog options.
    poll([&] { return (dialog = find_window(d, DefaultRootWindow(d), "Smoke-Dialog")) != 0; },
         std::chrono::seconds(10));
    // A script that answers while the dialog is up shows that the dialog does not block the page.
    json responsive = s.run("return 6 * 7;");
    check(dialog != 0 && responsive.value("ok", json()) == 42, "the open dialog shows while the page stays responsive",
          str(responsive));
    // Closing the dialog as a window manager would cancels it. The stored promise must then
    // resolve with null, not reject.
    if (dialog != 0) close_window(d, dialog);
    XCloseDisplay(d);
  }
  json dialog_answer = s.run("return await window.__smokeDialog;");
  check(
      dialog_answer.contains("ok") && dialog_answer["ok"].contains("answer") && dialog_answer["ok"]["answer"].is_null(),
      "a closed dialog answers null", str(dialog_answer));

  // The voice memo dialog records from the (mock) microphone without a permission error.
  json voice = s.run(R"JS(
    const b = window.__PELVARIX_BRIDGE__;
    if (typeof window.__pelvarixFlush !== 'function') return { skipped: true };
    const list = await b.invoke('list_notes', { query: {} });
    location.hash = '#note=' + list[0].id;
    const until = async (fn, ms) => {
      for (let i = 0; i < ms / 100; i++) {
        const v = fn();
        if (v) return v;
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    };
    const byText = (text) => Array.from(document.querySelectorAll('.modal button')).find((x) => x.textContent.trim() === text);
    const mic = await until(() => document.querySelector('button[aria-label="Sprachnotiz aufnehmen"]'), 20000);
    if (!mic) return { step: 'no voice memo button' };
    mic.click();
    const start = await until(() => byText('Aufnahme starten'), 5000);
    if (!start) return { step: 'no dialog' };
    start.click();
    const stop = await until(() => byText('Aufnahme beenden') || document.querySelector('.modal .dialog-error'), 10000);
    const error = document.querySelector('.modal .dialog-error')?.textContent ?? '';
    if (!stop || error) return { step: 'start', error };
    await new Promise((r) => setTimeout(r, 1500));
    stop.click();
    const audio = await until(() => document.querySelector('.modal audio.voice-preview'), 10000);
    const out = { step: 'done', error: document.querySelector('.modal .dialog-error')?.textContent ?? '',
                  preview: !!audio, time: document.querySelector('.modal .voice-time')?.textContent ?? '' };
    // Closing a finished recording asks first; discarding it closes both.
    byText('Abbrechen')?.click();
    const titled = (text) => Array.from(document.querySelectorAll('.modal .modal-title')).some((x) => x.textContent === text);
    out.asked = !!(await until(() => titled('Aufnahme verwerfen?') && byText('Verwerfen'), 5000));
    byText('Verwerfen')?.click();
    out.closed = !!(await until(() => !document.querySelector('.modal'), 5000));
    return out;
  )JS");
  // Counts as skipped when the page lacks __pelvarixFlush. The "x" default makes a missing error
  // field fail the emptiness test.
  check(voice.contains("ok") && (voice["ok"].contains("skipped") ||
                                 (voice["ok"].value("step", "") == "done" && voice["ok"].value("error", "x").empty())),
        "the voice memo dialog records without a permission error", str(voice));
  check(voice.contains("ok") && (voice["ok"].contains("skipped") || voice["ok"].value("preview", false)),
        "the finished recording plays in the dialog", str(voice));
  check(voice.contains("ok") && (voice["ok"].contains("skipped") ||
                                 (voice["ok"].value("asked", false) && voice["ok"].value("closed", false))),
        "closing the recording asks first, and discarding closes the dialog", str(voice));

  // A screenshot of the window for the build folder.
  Reply shot = s.get("/screenshot");
  // The screenshot arrives as base64 PNG text. More than 1000 bytes rules out an empty image.
  if (shot.status == 200 && shot.body["value"].is_string()) {
    const auto png = base64_decode(shot.body["value"].get<std::string>());
    std::ofstream out(o.screenshot, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    check(out.good() && png.size() > 1000, "screenshot saved to " + o.screenshot);
  } else {
    check(false, "screenshot", shot.body.dump());
  }

  // A second start hands over to the running window and exits 0 without a store.
  Display* display = XOpenDisplay(nullptr);
  if (display != nullptr) {
    // Takes the focus away from the window first, so that the second start bringing it forward
    // shows up as hasFocus turning true again.
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
    XSync(display, False);
  }
  // The defaults differ: true here and false below, so a failing script never satisfies either
  // poll.
  const bool lost_focus = poll([&] { return s.run("return document.hasFocus();").value("ok", json(true)) == false; },
                               std::chrono::seconds(5));
  // The second start gets a data folder that must still not exist afterwards, which shows it
  // handed over before opening any store.
  const pid_t second = spawn({o.binary}, {{"PELVARIX_DATA_DIR", o.spare_dir}});
  const auto status = wait_for(second, std::chrono::seconds(20));
  // A start still running after 20 s is killed and reaped so that it leaves no process behind.
  if (!status) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  check(status && *status == 0, "a second start exits 0",
        status ? std::to_string(*status) : std::string("still running"));
  check(!fs::exists(o.spare_dir), "the second start creates no data folder or store");
  const bool focused = poll([&] { return s.run("return document.hasFocus();").value("ok", json(false)) == true; },
                            std::chrono::seconds(5));
  check(lost_focus && focused, "the second start brings the first window forward");
  if (display != nullptr) XCloseDisplay(display);
}

// Types into a note of the real page and closes the window at once: the text
// must be stored although the page's autosave delay has not passed.
// Answers the note id, or nothing when the placeholder page is embedded.
std::optional<std::string> type_and_close(Session& s, const std::string& binary, pid_t driver) {
  // Taken while the window is still up. These pids are what still_running watches after the close.
  const std::vector<pid_t> started = started_copies(binary, driver);
  check(!started.empty(), "the test finds the program it started");
  json has_page = s.run("return typeof window.__pelvarixFlush === 'function';");
  // The placeholder page has no __pelvarixFlush and no editor to type into.
  if (has_page.value("ok", json(false)) != true) {
    std::printf("SKIP  typing into a note (the placeholder page is embedded)\n");
    return std::nullopt;
  }
  json id = s.run(
      "const list = await window.__PELVARIX_BRIDGE__.invoke('list_notes', { query: {} });"
      "location.hash = '#note=' + list[0].id; return list[0].id;");
  check(id.contains("ok") && id["ok"].is_string(), "a note to type into", str(id));
  if (!id.contains("ok") || !id["ok"].is_string()) return std::nullopt;
  Reply editor;
  poll(
      [&] {
        // Polls until the editor exists, since the hash change opens the note asynchronously.
        editor = s.post("/element", json{{"using", "css selector"}, {"value", ".ProseMirror[contenteditable=true]"}});
        return editor.status == 200;
      },
      std::chrono::seconds(20));
  check(editor.status == 200, "the editor opens the note", editor.body.dump());
  if (editor.status != 200) return std::nullopt;
  // A WebDriver element reference is an object with one key, read here by position.
  const std::string element = editor.body["value"].begin().value().get<std::string>();
  // The text is sent and the window closed right after, inside the page's autosave delay. main
  // checks after the next start that the text was stored.
  Reply typed = s.post("/element/" + element + "/value", json{{"text", " Rauchtest-Eingabe"}});
  check(typed.status == 200, "typing into the editor", typed.body.dump());
  if (Display* d = XOpenDisplay(nullptr)) {
    Window main_window = find_window(d, DefaultRootWindow(d), "Pelvarix");
    if (main_window != 0) close_window(d, main_window);
    XCloseDisplay(d);
    check(main_window != 0, "closing the main window");
  }
  // Waits until none of the copies found at the start still runs the program.
  check(poll([&] { return !still_running(started, binary); }, std::chrono::seconds(20)),
        "the program ends when its window is closed");
  return id["ok"].get<std::string>();
}

// Waits for the editor of the note and clicks into it; false (checked as
// `what`) when it does not open.
bool click_editor_of(Session& s, const std::string& note, const std::string& what) {
  Reply editor;
  poll(
      [&] {
        // Matches only the editor of this note by its data-note-id, so an editor still showing
        // another note is not clicked.
        editor = s.post("/element", json{{"using", "css selector"},
                                         {"value", ".editor-content[data-note-id=\"" + note + "\"] .ProseMirror"}});
        return editor.status == 200;
      },
      std::chrono::seconds(20));
  check(editor.status == 200, what, editor.body.dump());
  if (editor.status != 200) return false;
  // The click puts the focus in the editor, so the later key actions type into it.
  s.post("/element/" + editor.body["value"].begin().value().get<std::string>() + "/click", json::object());
  return true;
}

// Typing goes on, key by key, while the open note is purged under the page
// (as a pull that deletes it leaves the store) and the window sends what
// waits: every key lands in the copy that keeps the text, in order, and the
// editor moves to the copy with the focus in it.
void type_across_vanish(Session& s) {
  json has_page = s.run("return typeof window.__pelvarixFlush === 'function';");
  if (has_page.value("ok", json(false)) != true) {
    std::printf("SKIP  typing across a vanished note (the placeholder page is embedded)\n");
    return;
  }
  json id = s.run(
      "const n = await window.__PELVARIX_BRIDGE__.invoke('create_note', { note: { title: 'Verschwindet', "
      "content: '<p>Anfang</p>' } }); location.hash = '#note=' + n.id; return n.id;");
  check(id.contains("ok") && id["ok"].is_string(), "a note to type across its vanish", str(id));
  if (!id.contains("ok") || !id["ok"].is_string()) return;
  const std::string note = id["ok"].get<std::string>();
  // The delete runs from a timer in the page 1.5 s into the typing, and the page is then asked to
  // send what it holds.
  if (!click_editor_of(s, note, "the editor opens the note to type across its vanish")) return;
  // The store loses the note while the keys go on; the window then sends what waits.
  s.run(
      "setTimeout(async () => { await window.__PELVARIX_BRIDGE__.invoke('delete_note_forever', { id: args[0] }); "
      "void window.__pelvarixFlush(); }, 1500);",
      json::array({note}));
  const std::string words = " eins zwei drei vier fuenf sechs sieben acht neun zehn";
  // Control and End pressed together, in the standard WebDriver key codes, move the caret to the
  // end of the text before the words are typed.
  json keys = json::array({json{{"type", "keyDown"}, {"value", "\uE009"}}, json{{"type", "keyDown"}, {"value", "\uE010"}},
                           json{{"type", "keyUp"}, {"value", "\uE010"}}, json{{"type", "keyUp"}, {"value", "\uE009"}}});
  for (char c : words) {
    const std::string key(1, c);
    keys.push_back(json{{"type", "keyDown"}, {"value", key}});
    keys.push_back(json{{"type", "keyUp"}, {"value", key}});
    // A 150 ms pause after each key spreads the 54 keys over about 8 s, so the delete at 1.5 s
    // falls in the middle of the typing.
    keys.push_back(json{{"type", "pause"}, {"duration", 150}});
  }
  Reply typed = s.post("/actions", json{{"actions", json::array({json{{"type", "key"}, {"id", "tasten"}, {"actions", keys}}})}});
  check(typed.status == 200, "typing key by key across the vanish", typed.body.dump());
  json seen = s.run(
      "await window.__pelvarixFlush();"
      "const list = await window.__PELVARIX_BRIDGE__.invoke('list_notes', { query: { limit: 1000 } });"
      "const made = list.filter((n) => n.title.startsWith('Verschwindet (Konflikt'));"
      "const copy = made.length ? await window.__PELVARIX_BRIDGE__.invoke('get_note', { id: made[0].id }) : null;"
      "return { copies: made.length, content: copy && copy.content, copyId: copy && copy.id,"
      "  shown: document.querySelector('.editor-content')?.getAttribute('data-note-id'), titles: list.map((n) => n.title), text: document.querySelector('.ProseMirror')?.textContent, toasts: [...document.querySelectorAll('.toast-text')].map((t) => t.textContent),"
      "  focused: document.activeElement?.closest('.ProseMirror') != null,"
      "  note: await window.__PELVARIX_BRIDGE__.invoke('get_note', { id: args[0] }) };",
      json::array({note}));
  // A failed script leaves an empty object, so each check below fails on its defaults.
  const json v = seen.value("ok", json::object());
  check(v.value("copies", 0) == 1, "one copy keeps the text typed across the vanish", str(seen));
  // The copy must hold "Anfang" and every typed word in one paragraph, with no key lost or
  // reordered.
  check(v.value("content", json()) == json("<p>Anfang" + words + "</p>"), "every key lands in the copy, in order",
        str(seen));
  // The editor shows the copy with the focus inside it, and the original is gone, so get_note
  // answers null. The default 1 makes a missing field fail.
  check(v.contains("copyId") && v.value("shown", json()) == v["copyId"] && v.value("focused", false) == true &&
            v.value("note", json(1)).is_null(),
        "the editor moves to the copy and keeps the focus", str(seen));
}

// Another device of the account: a sync server on 127.0.0.1 and a dev host
// signed in to it. It stops both when it goes.
class OtherDevice {
 public:
  // Starts the sync server on a free loopback port and waits until it answers. Then it starts the
  // dev host with its own data folder and waits for the host's secret on the first line of its
  // output. up is true only if both came up within their 20 s.
  OtherDevice(const Options& o, const fs::path& dir) {
    fs::create_directories(dir);
    const int port = free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    server_ = spawn({o.server, "--listen", "127.0.0.1:" + std::to_string(port), "--db", (dir / "server.db").string(),
                     "--quiet", "--threads", "2", "--auth-attempts", "1000"});
    up = poll(
        [&] {
          try {
            // Any HTTP status, even an error, means the server is listening. Status 0 or a thrown
            // error means it is not up yet.
            return http("GET", base + "/api/spaces", std::nullopt, 2).status != 0;
          } catch (...) {
            return false;
          }
        },
        std::chrono::seconds(20));
    const int host_port = free_port();
    const fs::path out = dir / "devhost.out";
    host_ = ::fork();
    if (host_ == 0) {
      // The host's stdout goes to a file so the parent can read the secret from it.
      std::freopen(out.c_str(), "w", stdout);
      ::setenv("PELVARIX_DATA_DIR", (dir / "other").c_str(), 1);
      ::execl(o.devhost.c_str(), o.devhost.c_str(), "--port", std::to_string(host_port).c_str(), "--dist",
              o.spare_dir.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    up = up && poll(
                   [&] {
                     std::ifstream in(out);
                     std::string line;
                     if (!std::getline(in, line) || line.find("secret=") == std::string::npos) return false;
                     // Everything after "secret=" on that line is sent as x-devhost-secret with
                     // every command.
                     secret_ = line.substr(line.find("secret=") + 7);
                     host_base_ = "http://127.0.0.1:" + std::to_string(host_port);
                     return true;
                   },
                   std::chrono::seconds(20));
  }
  // Stops the host, then the server: SIGTERM, up to 5 s to exit, then SIGKILL and reap. A pid
  // still at -1 is skipped.
  ~OtherDevice() {
    for (pid_t pid : {host_, server_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      if (!wait_for(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  // A command of the dev host; a sync round waits for one that runs.
  Reply ipc(const std::string& command, const json& args = json::object()) {
    // Retries every 100 ms while the host answers that a sync is still running, for up to 200
    // tries (about 20 s). After that it answers an empty Reply with status 0.
    for (int i = 0; i < 200; ++i) {
      Reply r = http("POST", host_base_ + "/__ipc/" + command, args, 60, "x-devhost-secret: " + secret_);
      if (!(r.body.is_string() && r.body.get<std::string>() == "Synchronisierung l\u00e4uft noch")) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Reply{};
  }
  // The server's address, used by both the window and the dev host to sign in.
  std::string base;
  bool up = false;

 private:
  pid_t server_ = -1, host_ = -1;
  std::string secret_, host_base_;
};

// Typing with pauses (the autosave stores part of the text in the note)
// while another device of the account deletes the note for good and the
// window's round pulls that, at 50, 150 and 300 ms a key: one copy holds
// every key, in order, with the note's title and tag; one notice names it;
// the editor goes on in it.
void type_across_purge_elsewhere(Session& s, const Options& o) {
  json has_page = s.run("return typeof window.__pelvarixFlush === 'function';");
  if (has_page.value("ok", json(false)) != true || o.server.empty() || o.devhost.empty()) {
    std::printf("SKIP  typing across a purge on another device (no page, server or dev host)\n");
    return;
  }
  // Lives for the whole loop. Its destructor stops the server and the host when the function
  // returns, early returns included.
  OtherDevice other(o, fs::path(o.spare_dir) / "anderes-geraet");
  check(other.up, "another device beside the window");
  if (!other.up) return;
  // The window registers the account and the other device then signs in to the same one, so both
  // sync the same notes.
  json signed_in = s.run(
      "return await window.__PELVARIX_BRIDGE__.invoke('account_login', { server: args[0], email: 'anna@example.org', "
      "password: 'geheim123', register: true });",
      json::array({other.base}));
  check(signed_in.contains("ok"), "the window signs in", str(signed_in));
  Reply there = other.ipc("account_login", json{{"server", other.base}, {"email", "anna@example.org"},
                                                {"password", "geheim123"}, {"register", false}});
  check(there.status == 200, "the other device signs in", there.body.dump());
  // One distinct title per round, so each round's conflict copy is found by its own title prefix.
  const char* const titles[] = {"Reise \u05E2\u05D1\u05E8\u05D9\u05EA", "\u0633\u0641\u0631 Reise",
                                "\u092F\u093E\u0924\u094D\u0930\u093E \u6771\u4EAC"};
  const int paces[] = {50, 150, 300};
  for (int i = 0; i < 3; ++i) {
    const std::string title = titles[i];
    const int pace = paces[i];
    const std::string at = " (" + std::to_string(pace) + " ms)";
    // Retries sync_now until it does not throw, so the note is on the server before typing starts
    // and the other device can pull it.
    json id = s.run(
        "const b = window.__PELVARIX_BRIDGE__; const n = await b.invoke('create_note', { note: { title: args[0], "
        "content: '<p>Anfang</p>' } }); await b.invoke('add_tag_to_note', { id: n.id, tag: 'Reise' });"
        "for (;;) { try { await b.invoke('sync_now'); break; } catch (e) { await new Promise((r) => setTimeout(r, 100)); } }"
        "location.hash = '#note=' + n.id; return n.id;",
        json::array({title}));
    check(id.contains("ok") && id["ok"].is_string(), "a note to type into across a purge" + at, str(id));
    if (!id.contains("ok") || !id["ok"].is_string()) return;
    const std::string note = id["ok"].get<std::string>();
    // The other device pulls the note so that it can then delete it.
    other.ipc("sync_now");
    if (!click_editor_of(s, note, "the editor opens the note" + at)) return;
    // Builds one WebDriver key action. With to_end it first presses Control and End to move the
    // caret to the end. Every character is followed by a pause at the round's pace.
    auto keys_of = [&](const std::string& text, bool to_end) {
      json keys = json::array();
      if (to_end) {
        for (const char* k : {"\uE009", "\uE010"}) keys.push_back(json{{"type", "keyDown"}, {"value", k}});
        for (const char* k : {"\uE010", "\uE009"}) keys.push_back(json{{"type", "keyUp"}, {"value", k}});
      }
      for (char c : text) {
        keys.push_back(json{{"type", "keyDown"}, {"value", std::string(1, c)}});
        keys.push_back(json{{"type", "keyUp"}, {"value", std::string(1, c)}});
        keys.push_back(json{{"type", "pause"}, {"duration", pace}});
      }
      return json{{"actions", json::array({json{{"type", "key"}, {"id", "tasten"}, {"actions", keys}}})}};
    };
    // A first word, then a pause: the autosave stores it in the note.
    s.post("/actions", keys_of(" los", true));
    // The autosave must have stored "Anfang los" in the original before the purge. The copy then
    // has to join that stored part with the keys sent afterwards.
    const bool stored = poll(
        [&] {
          json n = s.run("const n = await window.__PELVARIX_BRIDGE__.invoke('get_note', { id: args[0] }); "
                         "return n && n.content;",
                         json::array({note}));
          return n.value("ok", json()) == json("<p>Anfang los</p>");
        },
        std::chrono::seconds(10));
    check(stored, "the autosave stores the first word" + at);
    // Every notice from now on, also one gone before the end.
    s.run(
        "const seen = []; window.__seenNotices = seen; new MutationObserver((records) => { for (const r of records) "
        "for (const n of r.addedNodes) if (n instanceof HTMLElement && n.matches('.toast')) "
        "seen.push(n.querySelector('.toast-text')?.textContent ?? ''); }).observe(document.body, { subtree: true, "
        "childList: true });");
    // While the keys go on: the other device deletes the note for good, then
    // the window's round pulls that.
    s.run("setTimeout(() => { void window.__PELVARIX_BRIDGE__.invoke('sync_now').catch(() => {}); }, 2000);");
    // The purge starts 500 ms into the typing, on its own thread, because this thread is blocked
    // while the keys are posted. The window's own sync round follows from its timer at 2 s.
    std::thread purge([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      other.ipc("delete_note_forever", json{{"id", note}});
      other.ipc("sync_now");
    });
    const std::string words = " eins zwei drei vier fuenf sechs sieben acht neun zehn";
    std::string typed = " los";
    // Returns only after all keys have been sent.
    Reply sent = s.post("/actions", keys_of(words, false));
    typed += words;
    // Joined before any check, so the thread's references to other and note stay valid.
    purge.join();
    // Typing goes on once the editor is in the copy.
    const bool moved = poll(
        [&] {
          // The editor counts as moved once it shows any id other than the purged note's.
          json shown = s.run("return document.querySelector('.editor-content')?.getAttribute('data-note-id');");
          return shown.value("ok", json()) != json(note);
        },
        std::chrono::seconds(20));
    check(sent.status == 200 && moved, "typing key by key across the purge" + at, sent.body.dump());
    // Keys sent after the move must land in the copy as well.
    s.post("/actions", keys_of(" elf zwoelf", false));
    typed += " elf zwoelf";
    json seen = s.run(
        "await window.__pelvarixFlush(); const b = window.__PELVARIX_BRIDGE__;"
        "const list = await b.invoke('list_notes', { query: { limit: 1000 } });"
        "const made = list.filter((n) => n.title.startsWith(args[1] + ' (Konflikt'));"
        "const copy = made.length ? await b.invoke('get_note', { id: made[0].id }) : null;"
        "const tags = await b.invoke('list_tags');"
        "return { copies: made.length, titles: list.map((n) => n.title), content: copy && copy.content,"
        "  copyId: copy && copy.id, copyTitle: copy && copy.title,"
        "  tags: copy ? copy.tagIds.map((t) => tags.find((x) => x.id === t)?.name) : null,"
        "  shown: document.querySelector('.editor-content')?.getAttribute('data-note-id'),"
        "  focused: document.activeElement?.closest('.ProseMirror') != null,"
        "  toasts: window.__seenNotices,"
        "  note: await b.invoke('get_note', { id: args[0] }) };",
        json::array({note, title}));
    const json v = seen.value("ok", json::object());
    // Exactly one copy means the keys before and after the move were not split over two conflict
    // copies.
    check(v.value("copies", 0) == 1, "one copy per stretch of typing" + at, str(seen));
    check(v.value("content", json()) == json("<p>Anfang" + typed + "</p>"), "every key lands in the copy" + at,
          str(seen));
    check(v.value("tags", json()) == json::array({"Reise"}), "the copy has the note's tag" + at, str(seen));
    check(v.contains("copyId") && v.value("shown", json()) == v["copyId"] && v.value("focused", false) == true &&
              v.value("note", json(1)).is_null(),
          "the editor goes on in the copy" + at, str(seen));
    // Counts the notices seen since the observer started that contain the copy's title. Exactly
    // one notice in all must name it.
    int naming = 0;
    for (const auto& t : v.value("toasts", json::array())) {
      if (t.is_string() && t.get<std::string>().find(v.value("copyTitle", std::string("-"))) != std::string::npos) ++naming;
    }
    check(naming == 1 && v.value("toasts", json::array()).size() == 1, "one notice names the copy" + at, str(seen));
  }
}

// A picture of German text added to a note is read by the page's OCR engine,
// whose worker, cores and models load from the app scheme under its policy;
// a PDF's text layer is read by the PDF renderer's worker likewise.
void recognise_picture(Session& s) {
  json has_page = s.run("return typeof window.__pelvarixFlush === 'function';");
  if (has_page.value("ok", json(false)) != true) {
    std::printf("SKIP  text recognition (the placeholder page is embedded)\n");
    return;
  }
  // Captures console warnings and errors for failure details. Then it draws the text on a white
  // canvas, attaches it as a PNG, attaches a small PDF with a WinAnsi text layer, and emits
  // data-changed.
  json added = s.run(R"JS(
    window.__smokeLog = [];
    for (const level of ['warn', 'error']) {
      const original = console[level].bind(console);
      console[level] = (...a) => { window.__smokeLog.push(a.map(String).join(' ')); original(...a); };
    }
    const b = window.__PELVARIX_BRIDGE__;
    const canvas = document.createElement('canvas');
    canvas.width = 1000; canvas.height = 220;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 1000, 220);
    g.fillStyle = '#000'; g.font = '72px "DejaVu Sans", sans-serif'; g.textBaseline = 'middle';
    g.fillText('Grüße aus Köln', 40, 110);
    const png = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/png'))).arrayBuffer());
    const note = await b.invoke('create_note', { note: { title: 'Texterkennung', content: '<p>Bild</p>' } });
    const headers = { 'x-note-id': encodeURIComponent(note.id), 'x-name': encodeURIComponent('gruss.png'),
                      'x-mime': encodeURIComponent('image/png') };
    await b.invoke('add_attachment', png, { headers });
    // A PDF with a text layer in WinAnsi (written by hand; the renderer
    // rebuilds the missing cross-reference table).
    const content = 'BT /F1 24 Tf 72 700 Td (Gr\xfc\xdfe aus K\xf6ln mit Textebene) Tj ET';
    const text = ['%PDF-1.4', '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj',
      '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj',
      '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R ' +
        '/Resources << /Font << /F1 5 0 R >> >> >> endobj',
      `4 0 obj << /Length ${content.length} >> stream`, content, 'endstream endobj',
      '5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> endobj',
      'trailer << /Root 1 0 R /Size 6 >>', '%%EOF'].join('\n');
    const pdf = Uint8Array.from(text, (c) => c.charCodeAt(0));
    headers['x-name'] = encodeURIComponent('text.pdf');
    headers['x-mime'] = encodeURIComponent('application/pdf');
    await b.invoke('add_attachment', pdf, { headers });
    await b.invoke('plugin:event|emit', { event: 'data-changed', payload: null });
    return note.id;
  )JS");
  check(added.contains("ok") && added["ok"].is_string(), "a picture of text is added to a note", str(added));
  if (!added.contains("ok") || !added["ok"].is_string()) return;
  json texts = json::object();
  poll(
      [&] {
        json list = s.run("return await window.__PELVARIX_BRIDGE__.invoke('list_attachments', { noteId: args[0] });",
                          json::array({added["ok"]}));
        // Recognition results show up on the attachments. The poll waits until both have a
        // non-null recognition, for up to 120 s.
        if (!list.contains("ok") || !list["ok"].is_array() || list["ok"].size() != 2) return false;
        for (const auto& a : list["ok"]) texts[a["name"].get<std::string>()] = a["recognition"];
        return !texts["gruss.png"].is_null() && !texts["text.pdf"].is_null();
      },
      std::chrono::seconds(120));
  json log = s.run("return window.__smokeLog;");
  // The failure detail adds the captured console log, where loading errors of the worker or models
  // would show.
  check(texts["gruss.png"] == "Grüße aus Köln", "the picture's text is recognised in the window",
        texts.dump() + " " + str(log));
  check(texts["text.pdf"] == "Grüße aus Köln mit Textebene", "the PDF renderer reads a text layer in the window",
        texts.dump() + " " + str(log));

  // The viewer draws the PDF's page: dark text pixels on the canvas.
  s.run("location.hash = '#note=' + args[0];", json::array({added["ok"]}));
  Reply button;
  poll(
      [&] {
        // Takes the first .att-row button and uses it to open the PDF viewer.
        button = s.post("/element", json{{"using", "css selector"}, {"value", ".att-row .btn"}});
        return button.status == 200;
      },
      std::chrono::seconds(20));
  check(button.status == 200, "the PDF's button \"Ansehen & markieren\"", button.body.dump());
  if (button.status != 200) return;
  s.post("/element/" + button.body["value"].begin().value().get<std::string>() + "/click", json::object());
  json drawn;
  poll(
      [&] {
        drawn = s.run(R"JS(
          const c = document.querySelector('.pdf-viewer .pdf-page[data-page="1"] canvas');
          if (!c || c.width < 100) return 0;
          const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let dark = 0;
          for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 200 && px[i] < 100) dark++;
          return dark;
        )JS");
        // Counts opaque pixels whose red value is below 100 as dark text. More than 200 of them
        // means the page was drawn.
        return drawn.value("ok", json(0)).is_number() && drawn["ok"].get<int>() > 200;
      },
      std::chrono::seconds(20));
  check(drawn.value("ok", json(0)).is_number() && drawn["ok"].get<int>() > 200, "the PDF viewer draws the page",
        str(drawn) + " " + str(s.run("return window.__smokeLog;")));
  // Closes the viewer if it is open, and does nothing otherwise.
  s.run("document.querySelector('.pdf-viewer [aria-label=\"Schließen (Esc)\"]')?.click();");
}

// Reads the whole file as bytes. An unreadable file gives an empty string.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A store that cannot be opened (a file that is no database): the window
// says why in a box and the program waits; closing the box ends it.
void store_failure_box(const Options& o, pid_t driver) {
  // The windows of the sessions are gone first: a start hands over to a running one.
  poll([&] { return started_copies(o.binary, driver).empty(); }, std::chrono::seconds(20));
  // A folder beside the spare folder, with a database file of 4096 'x' bytes that no store can
  // open.
  const fs::path dir = fs::path(o.spare_dir).parent_path() / "kaputt";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "tarvellon.db", std::ios::binary);
    out << std::string(4096, 'x');
  }
  // Started directly, outside any WebDriver session, after all session copies have ended.
  const pid_t program = spawn({o.binary}, {{"PELVARIX_DATA_DIR", dir.string()}});
  Display* d = XOpenDisplay(nullptr);
  Window box = 0;
  if (d != nullptr) {
    poll(
        [&] {
          box = find_window(d, DefaultRootWindow(d), "Pelvarix konnte nicht gestartet werden");
          return box != 0;
        },
        std::chrono::seconds(30));
  }
  const auto early = wait_for(program, std::chrono::milliseconds(0));
  check(box != 0 && !early, "a store that cannot be opened shows a box instead of ending",
        early ? "ended with " + std::to_string(*early) : std::string("no box"));
  if (box != 0) close_window(d, box);
  const auto status = wait_for(program, std::chrono::seconds(20));
  if (!status && !early) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
  }
  // Closing the box must end the program with exit status 1.
  check(box != 0 && status && *status == 1, "closing the box ends the program");
  if (d != nullptr) XCloseDisplay(d);
  // The file that is no database must keep its exact bytes.
  check(file_text(dir / "tarvellon.db") == std::string(4096, 'x'), "the file that is no database is left alone");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags come in key-value pairs. Unknown keys are ignored, and a last flag without a value is
  // dropped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--binary") o.binary = value;
    if (key == "--data-dir") o.data_dir = value;
    if (key == "--spare-dir") o.spare_dir = value;
    if (key == "--screenshot") o.screenshot = value;
    if (key == "--server") o.server = value;
    if (key == "--devhost") o.devhost = value;
  }
  // server and devhost are optional. Without any of the other four the driver prints usage and
  // exits with 2.
  if (o.binary.empty() || o.data_dir.empty() || o.spare_dir.empty() || o.screenshot.empty()) {
    std::fprintf(stderr, "usage: %s --binary P --data-dir D --spare-dir D --screenshot F\n", argv[0]);
    return 2;
  }
  // Called once per process, before any easy handle is made.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The checks watch only what they started, whatever else runs.
  const std::optional<pid_t> elsewhere = other_copy(o.binary);
  // The run goes on without the held copy. The checks still count only copies below the driver.
  if (!elsewhere) std::printf("note  no other copy of the program could be held for the test\n");
  const int port = free_port();
  // The driver is found on PATH and listens on a free port. It is also the ancestor through which
  // the program's own copies are found.
  const pid_t driver = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Up once /status answers 200, within 15 s. A request error counts as not yet up.
  const bool up = poll(
      [&] {
        try {
          return http("GET", base + "/status", std::nullopt, 2).status == 200;
        } catch (...) {
          return false;
        }
      },
      std::chrono::seconds(15));
  if (!up) {
    std::printf("FAIL  WebKitWebDriver did not start\n");
    ++failures;
  } else {
    try {
      std::vector<pid_t> first;
      {
        // Each Session starts a fresh copy of the program. Its destructor at the end of the block
        // ends the session before the next one begins.
        Session session(base, o.binary);
        first = started_copies(o.binary, driver);
        check(!first.empty(), "the test finds the program it started first");
        run_checks(session, o);
        recognise_picture(session);
      }
      // The next start puts the window where the first one left it.
      poll([&] { return !still_running(first, o.binary); }, std::chrono::seconds(15));
      std::optional<std::string> note;
      {
        Session again(base, o.binary);
        Reply rect = again.get("/window/rect");
        // The placement set in run_checks must come back exactly.
        check(rect.body["value"] == json{{"x", 40}, {"y", 30}, {"width", 1200}, {"height", 740}},
              "the next start restores the saved placement", rect.body.dump());
        type_across_vanish(again);
        type_across_purge_elsewhere(again, o);
        note = type_and_close(again, o.binary, driver);
      }
      // Only when the typed note exists and its window was closed.
      if (note) {
        // A placement larger than the screen is brought onto it.
        {
          // Overwrites the saved placement with 1600x1000 at 600,400, which goes past the screen.
          std::ofstream out(fs::path(o.data_dir) / "fenster.json", std::ios::trunc);
          out << R"({"x":600,"y":400,"width":1600,"height":1000,"maximized":false})";
        }
        Session third(base, o.binary);
        const Reply rect = third.get("/window/rect");
        check(fits_screen(rect.body["value"]), "a stored placement larger than the screen is fitted to it",
              rect.body.dump());
        json content = third.run(
            "const n = await window.__PELVARIX_BRIDGE__.invoke('get_note', { id: args[0] }); return n && n.content;",
            json::array({*note}));
        // The text typed by type_and_close just before closing must survive the restart.
        check(content.contains("ok") && str(content["ok"]).find("Rauchtest-Eingabe") != std::string::npos,
              "text typed right before closing is stored after a restart", str(content));
      }
      // Runs after all sessions, so no copy is left for its start to hand over to.
      store_failure_box(o, driver);
    } catch (const std::exception& e) {
      // Any exception, such as a failed request or a refused session, counts as one failure and
      // skips the remaining steps.
      check(false, "WebDriver session", e.what());
    }
  }
  // The held copy and the driver are stopped whatever happened above.
  if (elsewhere) {
    ::kill(*elsewhere, SIGKILL);
    ::waitpid(*elsewhere, nullptr, 0);
  }
  ::kill(driver, SIGTERM);
  // The driver gets 5 s to exit after SIGTERM before it is killed and reaped.
  if (!wait_for(driver, std::chrono::seconds(5))) {
    ::kill(driver, SIGKILL);
    ::waitpid(driver, nullptr, 0);
  }
  curl_global_cleanup();
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
