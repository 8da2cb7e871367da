// The notice bus between processes on a real PostgreSQL database.
#include "server/src/pg_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/client.h"

namespace pelvarix::server::testing {
namespace {

using namespace std::chrono_literals;

// A bus that records what it hears.
struct Ear {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  int reconnects = 0;
  std::shared_ptr<PgBus> bus;

  explicit Ear(const std::string& url) {
    PgBus::Handlers h;
    h.message = [this](const std::string& m) {
      std::lock_guard lock(mu);
      heard.push_back(m);
      cv.notify_all();
    };
    h.reconnected = [this] {
      std::lock_guard lock(mu);
      ++reconnects;
      cv.notify_all();
    };
    auto b = PgBus::start(url, std::move(h), "alles");
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().text());
    if (b.ok()) bus = *b;
  }
  // Waits until `n` messages were heard; answers them.
  std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return heard.size() >= n; });
    return heard;
  }
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.on_postgres()) GTEST_SKIP() << "runs on PostgreSQL only";
  }
  TestServer server;
};

TEST_F(Bus, ManyMessagesArriveInOrderAtTheOthersOnly) {
  Ear one(server.pg_db_url());
  Ear two(server.pg_db_url());
  ASSERT_TRUE(one.bus && two.bus);
  std::vector<std::string> sent;
  // Long enough that they need several notifications, short ones between.
  for (int i = 0; i < 3000; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 7 == 0 ? 3000 : 10, 'x') + "\"}");
  }
  for (const auto& m : sent) one.bus->publish(m);
  EXPECT_EQ(two.wait_for(sent.size()), sent);
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(one.mu);
  EXPECT_TRUE(one.heard.empty());
}

TEST_F(Bus, MessagesQueuedWhileTheConnectionIsDownGoOutAfterwards) {
  Ear one(server.pg_db_url());
  Ear two(server.pg_db_url());
  ASSERT_TRUE(one.bus && two.bus);
  one.bus->publish("erste");
  ASSERT_EQ(two.wait_for(1), std::vector<std::string>{"erste"});
  // Only the sender's connection is cut: its last statement was the notify.
  ASSERT_EQ(server.query_row("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                             "WHERE application_name = 'pelvarix-live' AND datname = current_database() "
                             "AND query LIKE 'SELECT pg_notify%'"),
            std::vector<std::string>{"1"});
  for (const char* m : {"zwei", "drei", "vier"}) one.bus->publish(m);
  EXPECT_EQ(two.wait_for(4), (std::vector<std::string>{"erste", "zwei", "drei", "vier"}));
  std::lock_guard lock(one.mu);
  EXPECT_EQ(one.reconnects, 1);
}

TEST_F(Bus, AnUnreachableDatabaseIsAClearErrorWithoutThePassword) {
  PgBus::Handlers h;
  auto bus = PgBus::start("postgresql://px:geheimes-wort@127.0.0.1:1/px", std::move(h), "alles");
  ASSERT_FALSE(bus.ok());
  EXPECT_NE(bus.error().text().find("Benachrichtigungskanal"), std::string::npos) << bus.error().text();
  EXPECT_EQ(bus.error().text().find("geheimes-wort"), std::string::npos);
}

}  // namespace
}  // namespace pelvarix::server::testing
