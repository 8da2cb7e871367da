// TLS to the real server with a throw-away CA made by the test.
#include <cstdlib>

#include "app/sync/http.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

// A CA and a server certificate for the given subjectAltName, made with the
// openssl command.
bool make_certs(const std::filesystem::path& dir, const std::string& san) {
  // Writes the subjectAltName extension, then uses openssl to make a self-signed CA allowed to
  // sign certificates, a server key and request, and a server certificate signed by that CA with
  // the extension. All of them are valid for two days. The steps are joined with &&, so true means
  // every step succeeded.
  write_file(dir / "ext.cnf", "subjectAltName=" + san + "\n");
  const std::string d = dir.string();
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Pelvarix Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=pelvarix-test' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class SyncTls : public ::testing::Test {
 protected:
  void start(const std::string& san) {
    ASSERT_TRUE(make_certs(tmp_.path(), san));
    server::Config c;
    // Port 0 lets the server pick a free port, read back later through port(). The lowest password
    // hash cost keeps the logins in these tests quick.
    c.port = 0;
    c.threads = 1;
    c.pwhash = server::min_pwhash_cost();
    c.log_requests = false;
    c.db_path = (tmp_.path() / "server.db").string();
    c.tls_cert = (tmp_.path() / "server.pem").string();
    c.tls_key = (tmp_.path() / "server.key").string();
    auto s = server::Server::start(std::move(c));
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  // Posts a login with a wrong password to the given host. Only whether the TLS connection is made
  // matters, so any HTTP answer counts as reaching the server.
  Result<sync::HttpReply, sync::Transport> get(sync::HttpClient& client, const std::string& host) {
    sync::HttpRequest r;
    r.method = "POST";
    r.url = "https://" + host + ":" + std::to_string(server_->port()) + "/api/auth/login";
    r.body = R"({"email":"x@example.org","password":"falsch1234"})";
    r.content_type = "application/json";
    return client.send(r);
  }

  TempDir tmp_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(SyncTls, TheInjectedCaIsTrustedForTheRightHostOnly) {
  start("IP:127.0.0.1,DNS:localhost");
  auto trusting = sync::HttpClient::create_trusting_only(read_file(tmp_.path() / "ca.pem"));
  ASSERT_TRUE(trusting.ok());
  auto ok = get(*trusting, "127.0.0.1");
  ASSERT_TRUE(ok.ok()) << ok.error().description;
  // A 400 or 401 shows that the handshake succeeded and the server answered the login.
  EXPECT_TRUE(ok->status == 400 || ok->status == 401) << ok->status;
  // localhost is also in the certificate's names, so connecting by name must succeed too.
  auto by_name = get(*trusting, "localhost");
  ASSERT_TRUE(by_name.ok()) << by_name.error().description;
}

TEST_F(SyncTls, ACertificateForAnotherHostFails) {
  start("DNS:falsch.example");
  auto trusting = sync::HttpClient::create_trusting_only(read_file(tmp_.path() / "ca.pem"));
  ASSERT_TRUE(trusting.ok());
  auto r = get(*trusting, "127.0.0.1");
  ASSERT_FALSE(r.ok());
  // refused is false because the connection was made and the failure lies in the certificate's
  // host name.
  EXPECT_FALSE(r.error().refused);
  EXPECT_EQ(r.error().description,
            "Das Zertifikat des Servers ist nicht vertrauenswürdig. Bitte die Adresse prüfen. (das Zertifikat gilt "
            "nicht für „127.0.0.1“)");
}

TEST_F(SyncTls, ACaThatIsNotTrustedFails) {
  start("IP:127.0.0.1,DNS:localhost");
  // This client is created without the test CA, so the server's issuer is unknown to it.
  auto system = sync::HttpClient::create();
  ASSERT_TRUE(system.ok());
  auto r = get(*system, "127.0.0.1");
  ASSERT_FALSE(r.ok());
  // Login reports the untrusted certificate and stores nothing.
  auto store = Store::open(tmp_.path() / "desk");
  ASSERT_TRUE(store.ok());
  state::AppState state(std::move(store).value());
  auto login = sync::account_login(
      state, {"https://127.0.0.1:" + std::to_string(server_->port()), "x@example.org", "geheim1234", true});
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(),
            "Das Zertifikat des Servers ist nicht vertrauenswürdig. Bitte die Adresse prüfen. (der Aussteller des "
            "Zertifikats ist unbekannt)");
  EXPECT_EQ(state.with_store([](Store& s) { return query_int(s, "SELECT COUNT(*) FROM meta WHERE key LIKE 'sync%'"); }),
            0);
}

// http:// at the port where the server speaks only TLS: the server closes
// without an answer, and the sign-in names the https:// address.
TEST_F(SyncTls, PlainHttpAtTheTlsPortNamesTheHttpsAddress) {
  start("IP:127.0.0.1,DNS:localhost");
  auto store = Store::open(tmp_.path() / "desk");
  ASSERT_TRUE(store.ok());
  state::AppState state(std::move(store).value());
  const std::string at = "127.0.0.1:" + std::to_string(server_->port());
  auto login = sync::account_login(state, {"http://" + at, "x@example.org", "geheim1234", true});
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(),
            "Der Server unter „" + at + "“ spricht https, nicht http. Bitte die Adresse „https://" + at + "“ verwenden.");
  EXPECT_EQ(state.with_store([](Store& s) { return query_int(s, "SELECT COUNT(*) FROM meta WHERE key LIKE 'sync%'"); }),
            0);
}

}  // namespace
}  // namespace pelvarix::testing
