/*
 * Checks from two sides which log events a filter lets through. The first tests send events
 * through the logging calls and read back what live captures kept, so they cover filtering, field
 * rendering and a capture's lifetime together. The later ones build a Filter straight from text
 * and ask it about a level and target, with no event sent. Captures last for their scope, so the
 * order of declarations and blocks decides which of them sees an event.
 */
#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "base/log/filter.hpp"
#include "tests/base/log_test_support.hpp"

#include <optional>
#include <string>
#include <thread>

namespace tavrel::base::log {
namespace {

using testing::Logging;

TEST_F(Logging, CaptureRecordsAdmittedEventsWithTheirFields) {
  // The directive covers targets below the named one too, so tavrel_zizaru::daemon is admitted at
  // info and above.
  ScopedCapture capture("tavrel_zizaru=info");
  const std::vector<std::string> peers{"a", "b"};
  info("tavrel_zizaru::daemon", "relay connected", {{"attempt", 3}, {"relay", "wss://r.example"}, {"peers", peers}});
  debug("tavrel_zizaru::daemon", "too verbose");
  error("tavrel_agent::services", "not in this filter");
  // Events from another thread land in the same capture.
  std::thread([] { warn("tavrel_zizaru", "from a thread", {{"ok", false}}); }).join();

  // Read only after the join above, so the other thread's event is already recorded and comes
  // second.
  const auto events = capture.events();
  // Four events are sent and two kept: the debug one is below info, and the tavrel_agent one
  // matches no directive despite being an error. The assertion stops the test before events[0] and
  // events[1] are indexed on a shorter list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::kInfo);
  EXPECT_EQ(events[0].target, "tavrel_zizaru::daemon");
  EXPECT_EQ(events[0].message, "relay connected");
  const std::vector<std::pair<std::string, std::string>> fields{
      {"attempt", "3"}, {"relay", "wss://r.example"}, {"peers", R"(["a", "b"])"}};
  EXPECT_EQ(events[0].fields, fields);
  EXPECT_EQ(events[0].field("relay"), "wss://r.example");
  EXPECT_FALSE(events[0].has_field("missing"));
  // Only the end of the line is compared, because the timestamp in front changes with each run.
  EXPECT_TRUE(events[0].line().ends_with(R"( INFO tavrel_zizaru::daemon: relay connected attempt=3 relay=wss://r.example peers=["a", "b"])"))
      << events[0].line();
  EXPECT_EQ(events[1].level, Level::kWarn);
  EXPECT_EQ(events[1].field("ok"), "false");
}

TEST_F(Logging, CapturesFilterIndependentlyAndStopWhenDestroyed) {
  ScopedCapture wide("debug");
  {
    ScopedCapture narrow("log_heartbeat=info");
    info("log_heartbeat", "log_heartbeat", {{"seq", 1u}});
    info("tavrel_zizaru", "other");
    // The event with target "other" matches nothing in the narrow filter, so only seq 1 counts
    // here.
    EXPECT_EQ(narrow.events().size(), 1u);
    // One admitting capture is enough: narrow refuses this target, but wide takes debug from
    // everywhere.
    EXPECT_TRUE(enabled(Level::kDebug, "anything"));
  }
  info("log_heartbeat", "log_heartbeat", {{"seq", 2u}});
  // Wide holds seq 1, "other" and seq 2: the narrow capture neither hid events from it while alive
  // nor disturbed it on leaving.
  EXPECT_EQ(wide.events().size(), 3u);
  EXPECT_EQ(wide.events_with_message("log_heartbeat").back().field("seq"), "2");
}

TEST_F(Logging, NothingIsRecordedOrEnabledWithoutAnAdmittingCapture) {
  ScopedCapture silent("");
  info("tavrel_zizaru", "dropped");
  EXPECT_TRUE(silent.events().empty());
  EXPECT_FALSE(enabled(Level::kError, "tavrel_zizaru"));
}

// One question to a filter: the variable's text, then the level and target asked about, and the
// answer expected. The name only labels a failure.
struct FilterRow {
  const char* name;
  std::optional<std::string> variable;  // nullopt: unset
  Level level;
  const char* target;
  bool admitted;
};

TEST_F(Logging, FilterTable) {
  using enum Level;
  // The first directive is well formed by itself, so refusing debug for tavrel_zizaru shows that
  // the bad bytes discard the whole text, not just their own entry.
  const std::string kNonUtf8 = "tavrel_zizaru=debug,\xff\xfe=info";
  const FilterRow rows[] = {
      // Unset: the default admits info and above from our two crates only.
      {"unset/zizaru info", std::nullopt, kInfo, "tavrel_zizaru::daemon", true},
      {"unset/agent warn", std::nullopt, kWarn, "tavrel_agent::services::messaging", true},
      {"unset/zizaru debug", std::nullopt, kDebug, "tavrel_zizaru", false},
      {"unset/library", std::nullopt, kError, "hyper::client", false},
      {"unset/heartbeat", std::nullopt, kInfo, "log_heartbeat", false},
      // Set but empty: nothing at all.
      {"empty/error", "", kError, "tavrel_zizaru", false},
      {"blank entries", " , ", kError, "tavrel_zizaru", false},
      // A bare level covers every target, libraries included.
      {"debug/library", "debug", kDebug, "rustls::conn", true},
      {"debug/trace", "debug", kTrace, "tavrel_zizaru", false},
      {"debug/heartbeat", "debug", kInfo, "log_heartbeat", true},
      // One bad directive discards the whole value in favour of the default.
      {"bad level/debug", "tavrel_zizaru=debug,tavrel_agent=loud", kDebug, "tavrel_zizaru", false},
      {"bad level/info", "tavrel_zizaru=debug,tavrel_agent=loud", kInfo, "tavrel_agent", true},
      {"empty target", "=debug", kDebug, "x", false},
      {"two equals", "a=debug=info", kInfo, "tavrel_zizaru", true},
      {"bare target is malformed", "tavrel_zizaru", kInfo, "tavrel_zizaru", true},
      {"bare target is malformed/library", "tavrel_zizaru", kError, "other", false},
      // The longest matching target decides, in either order of writing.
      {"longest/daemon debug", "tavrel_zizaru=warn,tavrel_zizaru::daemon=debug", kDebug, "tavrel_zizaru::daemon", true},
      {"longest/daemon sub", "tavrel_zizaru=warn,tavrel_zizaru::daemon=debug", kDebug, "tavrel_zizaru::daemon::x", true},
      {"longest/other info", "tavrel_zizaru=warn,tavrel_zizaru::daemon=debug", kInfo, "tavrel_zizaru::relay", false},
      {"longest/other warn", "tavrel_zizaru=warn,tavrel_zizaru::daemon=debug", kWarn, "tavrel_zizaru::relay", true},
      {"longest reversed", "tavrel_zizaru::daemon=error,tavrel_zizaru=trace", kWarn, "tavrel_zizaru::daemon", false},
      {"longest over bare", "trace,tavrel_zizaru=error", kWarn, "tavrel_zizaru", false},
      {"bare under target", "trace,tavrel_zizaru=error", kTrace, "hyper", true},
      // A named target alone.
      {"heartbeat only/heartbeat", "log_heartbeat=info", kInfo, "log_heartbeat", true},
      {"heartbeat only/zizaru", "log_heartbeat=info", kError, "tavrel_zizaru", false},
      // Level names: any ASCII case, and off.
      {"upper case", "TAVREL_ZIZARU=DEBUG", kDebug, "TAVREL_ZIZARU", true},
      {"off", "info,tavrel_agent=off", kError, "tavrel_agent::x", false},
      {"off/others", "info,tavrel_agent=off", kInfo, "tavrel_zizaru", true},
      {"spaces", " tavrel_zizaru = debug ", kDebug, "tavrel_zizaru", true},
      // Text that is not UTF-8 is ignored.
      {"non-utf8", kNonUtf8, kDebug, "tavrel_zizaru", false},
      {"non-utf8/default", kNonUtf8, kInfo, "tavrel_zizaru", true},
  };
  for (const auto& row : rows) {
    // A null pointer stands for an unset variable, which must stay distinct from one set to empty
    // text: the first gives the default filter, the second admits nothing.
    const Filter f = Filter::from_variable(row.variable ? row.variable->c_str() : nullptr);
    EXPECT_EQ(f.admits(row.level, row.target), row.admitted) << row.name;
    // The cheap pre-check never rejects what the full match admits.
    if (row.admitted) {
      // The check runs one way only. may_admit sees the level but not the target, so it may say
      // yes to an event that admits then refuses.
      EXPECT_TRUE(f.may_admit(row.level)) << row.name;
    }
  }
}

TEST_F(Logging, FilterParseKeepsExactlyTheDirectivesGiven) {
  // Four directives go in and three remain, since a=error replaces a=warn.
  const auto f = Filter::parse("a=warn,debug,a::b=trace,a=error");
  ASSERT_TRUE(f);
  // Longest target first; a repeated target keeps its last level.
  const std::vector<Filter::Directive> expected{{"a::b", 0}, {"a", 4}, {"", 1}};
  // The numbers are levels: trace is 0, debug 1 and error 4. The bare debug is stored with an
  // empty target, which as the shortest sorts last.
  EXPECT_EQ(f->directives(), expected);
  // The two literals join into "info,verbose". The valid first entry does not rescue the text: one
  // unknown word fails the whole parse.
  EXPECT_FALSE(Filter::parse("info,"
                             "verbose"));
  EXPECT_EQ(Filter::default_filter().directives(), Filter::parse(kDefaultFilter)->directives());
}

}  // namespace
}  // namespace tavrel::base::log
