/*
 * Checks that the health route answers 200 with an ok JSON body, twice over one client connection.
 */
#include <gtest/gtest.h>

#include "server/tests/client.h"

namespace pelvarix::server::testing {

TEST(ServerHealth, AnswersOkAndKeepsTheConnection) {
  TestServer s;
  Client c(s.port());
  auto r = c.request("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  r = c.request("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  // Both requests used a single connect, so the server kept the connection open after the first
  // reply.
  EXPECT_EQ(c.connects(), 1);
}

}  // namespace pelvarix::server::testing
