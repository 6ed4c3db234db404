// The push routes' writers and text helpers against the real push_routes table, read back through
// list_push_routes, with the registration time on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/repo/push_routes.hpp"
#include <sqlite3.h>
#include "tests/agent/repo/opened_core.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1'780'000'000'000;  // the manual clock's start
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rows a statement changed, or its error's text.
std::string rows(const Result<std::uint64_t>& changed) {
  // Count and error share one string, so a test that expects "2" prints the database error's text
  // when the statement failed.
  return changed ? std::to_string(*changed) : changed.error().display();
}

class PushRoutesRepo : public OpenedCore {
 protected:
  // The defaults fill the columns a test does not care about. A failed write is reported without
  // ending the test and gives 0, which no caller here takes for the single row an upsert changes.
  std::uint64_t upsert(std::string_view host, std::string_view platform, std::string_view chat,
                       std::string_view scope_json = R"({"scope":"all"})", std::string_view transport = "auto",
                       std::int64_t cron = 30) {
    auto changed = upsert_push_route(db(), host, platform, chat, scope_json, transport, cron, clock_);
    EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error().display());
    return changed ? *changed : 0;
  }
  // Holds active routes only: a row whose unregistered_at is set stays in the table but is not
  // listed. A failed listing is reported and gives an empty vector.
  std::vector<PushRoute> routes() {
    auto listed = list_push_routes(db());
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().display());
    return listed ? *listed : std::vector<PushRoute>{};
  }
  // Looks the route up by all three of host, platform and chat, since the tests register the same
  // chat under several hosts and platforms. An unregistered route gives nullopt just as a missing
  // one does.
  std::optional<PushRoute> route(std::string_view platform, std::string_view chat, std::string_view host = "hermes") {
    for (auto& r : routes()) {
      if (r.host == host && r.platform == platform && r.chat_id == chat) return r;
    }
    return std::nullopt;
  }
  // nullopt means either no such active route or a route without a window. A test that needs to
  // tell them apart asserts route() first.
  std::optional<std::int64_t> window(std::string_view platform, std::string_view chat,
                                     std::string_view host = "hermes") {
    auto r = route(platform, chat, host);
    return r ? r->whatsapp_window_expires_at : std::nullopt;
  }

  // Moves only on advance(), so registration times and window ends can be compared to the exact
  // millisecond.
  base::ManualClock clock_;
};

TEST_F(PushRoutesRepo, ReRegisteringUpdatesInPlaceAndRestartsTheWindow) {
  EXPECT_EQ(upsert("hermes", "whatsapp", "w1"), 1u);
  auto first = route("whatsapp", "w1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->registered_at, kStartMs);
  EXPECT_EQ(first->whatsapp_window_expires_at, kStartMs + 86'400'000);
  EXPECT_FALSE(first->ipc_connected);

  // What the re-registration must reset, and what it must leave alone.
  ASSERT_EQ(rows(record_hermes_version(db(), "2.4.0")), "1");
  // Written by plain SQL to give the row a past: a delivery, an error, a live connection and an
  // unregistration. The last of these hides it from the listing, as the next check shows.
  sql("UPDATE push_routes SET unregistered_at = 5, last_delivered_at = 9, last_error = 'e', ipc_connected = 1");
  EXPECT_TRUE(routes().empty());

  clock_.advance(90s);
  EXPECT_EQ(upsert("hermes", "whatsapp", "w1", R"({"scope":"milestones_only"})", "ipc", 60), 1u);
  const auto again = route("whatsapp", "w1");
  ASSERT_TRUE(again);
  // Positional, in the field order of PushRoute. The delivery time 9, the error "e" and the
  // connected flag survive; the recorded version is back to nullopt, and registration and window
  // count from the new time: 1'780'000'090'000 and 1'780'086'490'000.
  PushRoute expected{"hermes", "whatsapp", "w1", R"({"scope":"milestones_only"})", "ipc", 60, kStartMs + 90'000,
                     9, "e", std::nullopt, true, kStartMs + 90'000 + 86'400'000};
  EXPECT_EQ(*again, expected);

  // Without this second the two registrations would carry the same time, and the newest-first
  // check below would have nothing to order by.
  clock_.advance(1s);
  EXPECT_EQ(upsert("hermes", "telegram", "w1"), 1u);  // another platform: a second row, no window
  EXPECT_EQ(routes().size(), 2u);
  ASSERT_TRUE(route("telegram", "w1"));
  EXPECT_EQ(window("telegram", "w1"), std::nullopt);
  EXPECT_EQ(routes().front().platform, "telegram");  // newest registration first

  // The transport is checked by the table itself: "smoke" breaks a CHECK constraint, and the
  // writer hands that back as a database error instead of throwing.
  auto refused = upsert_push_route(db(), "hermes", "discord", "d", R"({"scope":"all"})", "smoke", 30, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_NE(refused.error().display().find("CHECK constraint failed"), std::string::npos) << refused.error().display();
}

// Four rows that differ from the target in one respect each: platform, host, or being
// unregistered. Only hermes/whatsapp/w1 may move.
TEST_F(PushRoutesRepo, WindowPingMovesOnlyTheActiveHermesWhatsappRoute) {
  upsert("hermes", "whatsapp", "w1");
  upsert("hermes", "telegram", "t1");
  upsert("other", "whatsapp", "w1");
  upsert("hermes", "whatsapp", "gone");
  sql("UPDATE push_routes SET unregistered_at = 1 WHERE chat_id = 'gone'");

  struct Case {
    const char* label;
    std::string chat;
    std::int64_t observed;
    std::uint64_t changed;
    std::optional<std::int64_t> window_after;  // of hermes/whatsapp/w1
  };
  // The cases run in order on the same rows, so each window_after builds on the one before. A ping
  // sets the end to observed + 86'400'000 whatever stood there: -86'400'001 gives -1, although the
  // previous end was far later.
  const std::vector<Case> cases{
      {"registered only on telegram", "t1", 5, 0, kStartMs + 86'400'000},
      {"unregistered route", "gone", 5, 0, kStartMs + 86'400'000},
      {"ping", "w1", 1'700'000'000'000, 1, 1'700'086'400'000},
      {"an earlier end replaces a later one", "w1", -86'400'001, 1, -1},
      {"the last value whose end fits", "w1", kMax - 86'400'000, 1, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows(set_whatsapp_window_expiry(db(), c.chat, c.observed)), std::to_string(c.changed)) << c.label;
    EXPECT_EQ(window("whatsapp", "w1"), c.window_after) << c.label;
  }
  EXPECT_EQ(window("whatsapp", "w1", "other"), kStartMs + 86'400'000);  // another host's route never moves

  // kMax - 86'399'999 is the first value whose end, kMax + 1, no longer fits in 64 bits. It must
  // be refused before the addition wraps, and the stored end stays at kMax from the last case.
  for (const std::int64_t past_the_limit : {kMax - 86'399'999, kMax}) {
    auto refused = set_whatsapp_window_expiry(db(), "w1", past_the_limit);
    ASSERT_FALSE(refused.has_value()) << past_the_limit;
    EXPECT_EQ(refused.error().display(), AgentError::database("observed_at_ms out of range").display());
    EXPECT_EQ(window("whatsapp", "w1"), kMax);
  }
}

TEST_F(PushRoutesRepo, HermesVersionIsRecordedOnlyWhereItDiffers) {
  upsert("hermes", "whatsapp", "w1");
  upsert("hermes", "telegram", "t1");
  upsert("other", "telegram", "t1");
  upsert("hermes", "discord", "gone");
  sql("UPDATE push_routes SET unregistered_at = 1 WHERE chat_id = 'gone'");

  // Two of the four rows qualify, the active hermes ones. The other host's route and the
  // unregistered one are passed over.
  EXPECT_EQ(rows(record_hermes_version(db(), "2.4.0")), "2");
  EXPECT_EQ(rows(record_hermes_version(db(), "2.4.0")), "0");
  upsert("hermes", "telegram", "t1");  // a re-registration forgets the version
  // The forgotten version is NULL, so the comparison has to treat NULL as different from "2.4.0";
  // a plain SQL inequality would skip this row and give 0.
  EXPECT_EQ(rows(record_hermes_version(db(), "2.4.0")), "1");
  EXPECT_EQ(rows(record_hermes_version(db(), "2.5.0")), "2");
  EXPECT_EQ(route("whatsapp", "w1")->hermes_version_at_register, "2.5.0");
  EXPECT_EQ(route("telegram", "t1", "other")->hermes_version_at_register, std::nullopt);
}

// Four stars come first whatever the length, so the mask does not tell how long the id was; an id
// of four characters or fewer appears whole behind them. Characters are counted, not bytes: each
// three-byte euro sign is one, and so is each invalid byte. The literal is split before "cd"
// because those letters would otherwise be read as more hex digits of \xfe.
TEST_F(PushRoutesRepo, MaskShowsAtMostTheLastFourCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1234567890", "****7890"}, {"12", "****12"},    {"", "****"},         {"1234", "****1234"},
      {"12345", "****2345"},      {"x€€€€", "****€€€€"}, {"ab\xff\xfe" "cd", "****\xff\xfe" "cd"},
  };
  for (const auto& [chat, masked] : cases) EXPECT_EQ(mask_chat_id(chat), masked) << chat;
}

TEST_F(PushRoutesRepo, ScopeJsonIsValidJsonAndListsBackExactly) {
  EXPECT_EQ(scope_json_for("all"), R"({"scope":"all"})");
  EXPECT_EQ(scope_json_for("milestones_only"), R"({"scope":"milestones_only"})");
  EXPECT_EQ(scope_json_for("été"), "{\"scope\":\"été\"}");

  // Each scope holds something that breaks JSON if pasted in raw: a quote, a backslash, control
  // characters. The last one tries to close the object and go on with a second "scope" key.
  const std::vector<std::string> scopes{"all", R"(a"b)", R"(back\slash)", "line\nfeed\x01", R"("},"scope":"x)"};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    // A chat of its own for each scope, since a repeated one would update the earlier row in
    // place.
    const std::string chat = "c" + std::to_string(i);
    upsert("hermes", "telegram", chat, scope_json_for(scopes[i]));
    const auto stored = route("telegram", chat);
    ASSERT_TRUE(stored);
    // With exceptions off, bad JSON comes back as a discarded value, which is not an object, so
    // the next assertion fails with the stored text instead of the test throwing.
    const auto parsed = nlohmann::json::parse(stored->scope_json, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed.size() == 1) << stored->scope_json;
    EXPECT_EQ(parsed.value("scope", nlohmann::json()), scopes[i]) << stored->scope_json;
  }
  // A byte that is not UTF-8 becomes U+FFFD (EF BF BD), which keeps the text valid JSON.
  EXPECT_EQ(nlohmann::json::parse(scope_json_for("a\xff"))["scope"], "a\xEF\xBF\xBD");
}


// Counts the VACUUM statements the connection starts and, when asked, interrupts the first one
// (the progress handler runs within it, before any later statement).
struct VacuumWatch {
  int started = 0;
  bool interrupt = false;
  int interrupted = 0;

  // For SQLITE_TRACE_STMT the last argument is the SQL text of the statement being started, and
  // the second is the pointer given at registration.
  static int on_trace(unsigned, void* self, void*, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("VACUUM")) ++static_cast<VacuumWatch*>(self)->started;
    return 0;
  }
  static int on_progress(void* self) {
    auto* watch = static_cast<VacuumWatch*>(self);
    // A nonzero return makes SQLite abort the running statement. Zero is returned until a VACUUM
    // has been traced, so the DELETE before it is left alone, and again after one interruption, so
    // the later listings run.
    if (!watch->interrupt || watch->started == 0 || watch->interrupted > 0) return 0;
    ++watch->interrupted;
    return 1;
  }
};

TEST_F(PushRoutesRepo, DeletingAHostsRoutesOfOnePlatformCompactsOnlyWhenRowsWent) {
  // Both passes expect the same counts and the same remaining rows; only the fate of the VACUUM
  // differs. They share one database, hence the DELETE that empties the table first.
  for (const bool failing_vacuum : {false, true}) {
    SCOPED_TRACE(failing_vacuum ? "VACUUM interrupted" : "VACUUM runs");
    sql("DELETE FROM push_routes");
    VacuumWatch watch;
    watch.interrupt = failing_vacuum;
    ASSERT_TRUE(db().with_connection([&](Connection& c) {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &VacuumWatch::on_trace, &watch);
      // A period of 1 calls the handler about once per virtual machine instruction, so even the
      // VACUUM of a tiny database is caught while it runs.
      sqlite3_progress_handler(c.raw(), 1, &VacuumWatch::on_progress, &watch);
      return true;
    }));
    upsert("hermes", "telegram", "t1");
    upsert("hermes", "telegram", "t2");
    upsert("hermes", "discord", "d1");
    upsert("other", "telegram", "t1");

    // The two telegram rows are counted even when the VACUUM was interrupted: its failure does not
    // turn the deletion into an error.
    EXPECT_EQ(rows(delete_push_routes(db(), "hermes", "telegram")), "2");
    EXPECT_EQ(watch.started, 1);
    EXPECT_EQ(watch.interrupted, failing_vacuum ? 1 : 0);
    ASSERT_EQ(routes().size(), 2u) << "the deletion stands whatever the VACUUM did";
    for (const auto& route : routes()) {
      EXPECT_TRUE(route.host == "other" || route.platform == "discord") << route.host << "/" << route.platform;
    }

    EXPECT_EQ(rows(delete_push_routes(db(), "hermes", "telegram")), "0");
    EXPECT_EQ(rows(delete_push_routes(db(), "hermes", "whatsapp")), "0");
    EXPECT_EQ(rows(delete_push_routes(db(), "nobody", "discord")), "0");
    EXPECT_EQ(watch.started, 1) << "no row deleted, no VACUUM";

    // Both hooks hold a pointer to watch, which is local to this pass, so they are taken off
    // before it goes out of scope.
    db().with_connection([](Connection& c) {
      sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
      sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
      return true;
    });
  }
}

TEST_F(PushRoutesRepo, ARowTheReadersRefuseFailsTheWholeListing) {
  upsert("hermes", "telegram", "t1");
  upsert("hermes", "telegram", "t2");
  // The column accepts NULL but the reader does not. The intact t1 is not returned on its own: one
  // bad row makes the listing an error, not a shorter list.
  sql("UPDATE push_routes SET cron_interval_s = NULL WHERE chat_id = 't2'");
  auto listed = list_push_routes(db());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), AgentErrorKind::kDatabase) << listed.error().display();
}

// The visitor reads the rows the listing reads, in its order, each value as the listing has it,
// and a column of the wrong type fails both with the same error.
TEST_F(PushRoutesRepo, VisitingTheRoutesMatchesTheListing) {
  upsert("hermes", "telegram", "t1");
  clock_.advance(1s);
  upsert("hermes", "whatsapp", "15551234567");
  clock_.advance(1s);
  upsert("other", "discord", "d1", R"({"scope":"milestones_only"})", "ipc", 60);
  // Only d1, the newest and so the first visited, gets texts in the nullable columns. The rows
  // after it hold NULL there, which shows whether a value lingers from one row to the next.
  sql("UPDATE push_routes SET last_error = 'boom', last_delivered_at = 5, hermes_version_at_register = 'v0.12', "
      "ipc_connected = 1 WHERE chat_id = 'd1'");
  const auto visit_all = [this] {
    return db().with_connection([](Connection& c) -> Result<std::vector<PushRoute>> {
      std::vector<PushRoute> seen;
      auto visited = for_each_push_route(c, [&seen](const PushRoute& r) -> Result<void> {
        // Copies the route, because the visitor is given a reference to one object that is filled
        // again for the next row.
        seen.push_back(r);
        return {};
      });
      if (!visited) return fail(std::move(visited).error());
      return seen;
    });
  };
  auto visited = visit_all();
  ASSERT_TRUE(visited.has_value()) << visited.error().display();
  EXPECT_EQ(*visited, routes());
  ASSERT_EQ(visited->size(), 3u);
  EXPECT_EQ((*visited)[0].last_error, "boom") << "newest first";
  EXPECT_EQ((*visited)[1].last_error, std::nullopt) << "a text read into the kept route is cleared for NULL";

  // One wrong type per entry. SQLite stores a blob unchanged in a text column, even x'31', whose
  // byte would read as "1", and keeps 'soon' as text in a numeric column because it is no number.
  const char* spoilers[] = {
      "UPDATE push_routes SET host = x'07' WHERE chat_id = 't1'",
      "UPDATE push_routes SET last_error = x'00' WHERE chat_id = 't1'",
      "UPDATE push_routes SET hermes_version_at_register = x'31' WHERE chat_id = 't1'",
      "UPDATE push_routes SET cron_interval_s = 'soon' WHERE chat_id = 't1'",
  };
  for (const char* spoiler : spoilers) {
    // Each spoiler is undone before the next, so exactly one column is wrong at a time. ROLLBACK
    // TO restores the row but leaves the savepoint open; RELEASE then closes it.
    sql("SAVEPOINT spoiled");
    sql(spoiler);
    auto listed = list_push_routes(db());
    auto failed = visit_all();
    ASSERT_FALSE(listed.has_value()) << spoiler;
    ASSERT_FALSE(failed.has_value()) << spoiler;
    EXPECT_EQ(failed.error().display(), listed.error().display()) << spoiler;
    sql("ROLLBACK TO spoiled");
    sql("RELEASE spoiled");
  }
}

TEST_F(PushRoutesRepo, PlatformTextsReadBackExactly) {
  for (const auto platform : {PushPlatform::Telegram, PushPlatform::Discord, PushPlatform::Whatsapp}) {
    EXPECT_EQ(parse_push_platform(push_platform_str(platform)), platform);
  }
  EXPECT_EQ(push_platform_str(PushPlatform::Whatsapp), "whatsapp");
  // Parsing is exact: no case folding, no trimming of blanks, and an unknown or empty name gives
  // nullopt instead of a default platform.
  for (const char* other : {"WhatsApp", "qqbot", "", "telegram "}) EXPECT_EQ(parse_push_platform(other), std::nullopt);
}

}  // namespace
}  // namespace tavrel::agent
