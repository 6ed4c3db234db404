// What the push status shows of the store: the JSON view of a route with its WhatsApp window read
// on a manual clock, and the WhatsApp queue statistics over rows the test inserts itself (nothing in
// the system writes that queue).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/repo/push_routes.hpp"
#include "tests/agent/repo/opened_core.hpp"

namespace tavrel::agent {
namespace push_views_test {

using namespace std::chrono_literals;

constexpr std::int64_t kNowMs = 1'780'000'000'000;  // the manual clock's start
// 24 hours in milliseconds, the span of the drop counts.
constexpr std::int64_t kDay = 86'400'000;

class WhatsappQueue : public OpenedCore {
 protected:
  // An empty reason makes a pending row, with both drop columns NULL; otherwise the row counts as
  // dropped at dropped_at. The texts are pasted straight into the SQL, so they must not contain a
  // single quote.
  void queue(const std::string& chat, std::int64_t queued_at, const std::string& reason = "",
             std::int64_t dropped_at = 0) {
    const std::string dropped =
        reason.empty() ? "NULL, NULL" : "'" + reason + "', " + std::to_string(dropped_at);
    sql("INSERT INTO push_queue_whatsapp (chat_id, payload_encrypted, queued_at, dropped_reason, dropped_at) "
        "VALUES ('" + chat + "', x'00', " + std::to_string(queued_at) + ", " + dropped + ")");
  }
  // Returns the JSON text, or the error behind a prefix no JSON object starts with. Comparing the
  // dump also fixes the order of the keys.
  std::string status(const std::string& chat) {
    auto read = whatsapp_queue_status(db(), chat, clock_);
    if (!read) return "error: " + read.error().display();
    return whatsapp_queue_status_json(*read).dump();
  }

  base::ManualClock clock_;
};

// A chat without rows is a successful read: the counts are 0, while the oldest time is null, since
// 0 would be a real timestamp.
TEST_F(WhatsappQueue, EmptyQueueGivesZerosAndNoOldest) {
  EXPECT_EQ(status("15551234567"),
            R"({"chat_id_masked":"****4567","pending_window_queue_depth":0,"oldest_pending_queued_at":null,)"
            R"("queue_ttl_drops_last_24h":0,"queue_cap_drops_last_24h":0})");
}

TEST_F(WhatsappQueue, CountsPendingRowsAndDropsOfTheLastDayForOneChat) {
  // The later row goes in first, so 300 is found as the minimum and not as the first row. The
  // dropped rows at 100 and the other chat's row at 50 are older still and must not win.
  queue("w1", 500);
  queue("w1", 300);
  queue("w1", 100, "ttl", kNowMs - kDay);      // exactly 24 h ago: still counted
  queue("w1", 100, "ttl", kNowMs - kDay - 1);  // a millisecond older: not
  // A drop stamped after the clock's now still counts, as the window has only a lower bound. With
  // the row at exactly 24 hours that makes two ttl drops.
  queue("w1", 100, "ttl", kNowMs + 5);
  queue("w1", 100, "cap", kNowMs);
  queue("w1", 100, "cap", kNowMs - kDay - 1);
  // Any other reason goes into neither drop count, and the row is no longer pending either.
  queue("w1", 100, "other", kNowMs);
  queue("w2", 50);
  queue("w2", 50, "cap", kNowMs);
  EXPECT_EQ(status("w1"),
            R"({"chat_id_masked":"****w1","pending_window_queue_depth":2,"oldest_pending_queued_at":300,)"
            R"("queue_ttl_drops_last_24h":2,"queue_cap_drops_last_24h":1})");

  // The lower bound is now kNowMs - kDay + 1, which leaves only the drop at kNowMs + 5.
  clock_.advance(1ms);  // the first ttl drop leaves the window
  EXPECT_EQ(whatsapp_queue_status(db(), "w1", clock_)->queue_ttl_drops_last_24h, 1);
}

TEST_F(WhatsappQueue, AFailingQueryIsTheDatabaseError) {
  sql("DROP TABLE push_queue_whatsapp");
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(status("w1").rfind("error: ", 0), 0u);
  EXPECT_NE(status("w1").find("no such table: push_queue_whatsapp"), std::string::npos) << status("w1");
}

TEST(PushRouteJson, WindowStateFollowsTheClockAndOnlyWhatsappHasOne) {
  base::ManualClock clock;
  PushRoute route{"hermes", "whatsapp", "15551234567", R"({"scope":"all"})", "auto", 30, kNowMs - 10,
                  std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
  // The part shared by all cases. The scope, the cron interval and the recorded version are in the
  // route but not in its JSON.
  const std::string head =
      R"({"host":"hermes","platform":"whatsapp","chat_id_masked":"****4567","transport":"auto","registered_at":)" +
      std::to_string(kNowMs - 10) + R"(,"last_delivered_at":null,"last_error":null,"ipc_connected":false,)";
  struct Case {
    std::optional<std::int64_t> expires_at;
    std::string window;
  };
  // Open means the end lies strictly after now: kNowMs + 1 has 1 ms left, and kNowMs itself is
  // already closed. No end at all is a state of its own, apart from closed.
  const Case cases[] = {
      {std::nullopt, R"({"state":"never_opened"})"},
      {kNowMs + 1, R"({"state":"open","expires_in_ms":1})"},
      {kNowMs + kDay, R"({"state":"open","expires_in_ms":86400000})"},
      {kNowMs, R"({"state":"closed"})"},
      {kNowMs - 1, R"({"state":"closed"})"},
  };
  for (const auto& c : cases) {
    route.whatsapp_window_expires_at = c.expires_at;
    EXPECT_EQ(push_route_json(route, clock).dump(), head + R"("whatsapp_window_state":)" + c.window + "}");
  }

  // Carries a window end that is still ahead, yet the view gives null: the platform decides, not
  // the stored value.
  PushRoute discord{"hermes", "discord", "123456789012345678", R"({"scope":"x"})", "ipc", 15, 7, 9, "boom", "0.11.2",
                    true, kNowMs + 1};
  EXPECT_EQ(push_route_json(discord, clock).dump(),
            R"({"host":"hermes","platform":"discord","chat_id_masked":"****5678","transport":"ipc","registered_at":7,)"
            R"("last_delivered_at":9,"last_error":"boom","ipc_connected":true,"whatsapp_window_state":null})");
  // The platform is compared with its case. The route still has the end kNowMs - 1 from the last
  // loop pass, so the null comes from the spelling and not from a missing window.
  route.platform = "WhatsApp";
  EXPECT_TRUE(push_route_json(route, clock)["whatsapp_window_state"].is_null());
}

}  // namespace push_views_test
}  // namespace tavrel::agent
