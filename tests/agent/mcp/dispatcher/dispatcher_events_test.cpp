/*
 * Checks the log records that the dispatcher's trace functions emit, by calling them under a
 * ScopedCapture and comparing what it collected. The table from all_events() pairs a deferred call
 * with the level, message and fields it should produce; one test compares the rows exactly and a
 * second reuses them to check filtering by level. A third test leaves the table aside and calls
 * the two functions that take a secret. In each test the capture is opened before the calls, since
 * it has to be in place when a record is emitted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "base/log/capture.hpp"

namespace tavrel::agent::mcp {
namespace {

using base::log::Level;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the table. The call is stored in raise instead of being made while the table is
// built, so a test can open its capture first; name serves to identify the row when an expectation
// fails.
struct Event {
  const char* name;
  std::function<void()> raise;
  Level level;
  std::string message;
  // Compared as a vector of pairs, so the order of the fields counts as well as their names and
  // values.
  Fields fields;
};

const std::string kCode = "PAIR-7Q4K-ZZ91";
const std::string kToken = "inv_tok_8f2e9a1c";

// Builds the rows anew on each call. The expected tags come from log_tag() while the table is
// built and the logged ones when raise runs, so the rows with a code or token match only if a
// secret keeps its tag between the two moments.
std::vector<Event> all_events() {
  return {
      {"autoshare", [] { trace_autoshare_confirm_queued("c1", "weather", "/s/weather"); }, Level::kInfo,
       "FWD-SKILL-01 autoshare confirm queued", {{"contact_id", "c1"}, {"skill_name", "weather"}, {"skill_path", "/s/weather"}}},
      {"retries", [] { trace_pairing_accept_retries_exhausted("relay: timed out"); }, Level::kWarn,
       "pairing_accept: exhausted cross-edge propagation retries (relay: timed out)", {}},
      {"retries unknown", [] { trace_pairing_accept_retries_exhausted(std::nullopt); }, Level::kWarn,
       "pairing_accept: exhausted cross-edge propagation retries (unknown)", {}},
      {"copy", [] { trace_skill_transparent_copy("/a", "/b"); }, Level::kInfo,
       "V019-SKILL-01: transparent-copied skill into ~/.agents/skills/", {{"src", "/a"}, {"dest", "/b"}}},
      {"lookup", [] { trace_pairing_lookup_frame_dropped("queue full"); }, Level::kWarn,
       "OutboundQueue backpressure \u2014 pairing-lookup frame dropped",
       {{"error", "queue full"}, {"callsite", "tavrel_pairing_accept_lookup"}}},
      {"response", [] { trace_pairing_response_frame_stashed("queue full", "c2"); }, Level::kWarn,
       "OutboundQueue backpressure \u2014 pairing-response frame stashed in holding bucket (W146); relay drain will "
       "retry within 1s with the SAME ephemeral. No operator cleanup required unless the metric "
       "`pending_frame_expired` increments (60s stash TTL exceeded).",
       {{"error", "queue full"}, {"contact_id", "c2"}, {"callsite", "tavrel_pairing_accept"},
        {"divergence_class", "stranded_contact_with_psk"}}},
      {"sentinel", [] { trace_undecoded_skill_sentinel("m1", "c3"); }, Level::kWarn,
       "B0.12 backstop: pre-v0.1.13 SkillPackage row inserted as (undecoded) sentinel \u2014 sender's daemon predates "
       "eager decode",
       {{"message_id", "m1"}, {"contact_id", "c3"}}},
      {"blocked", [] { trace_skill_install_blocked("m2", "evil"); }, Level::kWarn,
       "SEC-P1-M3 PI sandbox blocked skill install", {{"message_id", "m2"}, {"skill", "evil"}}},
      {"uninstall", [] { trace_fallback_uninstall_failed("weather", "/p", "denied"); }, Level::kWarn,
       "V0110-SKILL-05 fallback uninstall (~/.agents) failed", {{"skill_name", "weather"}, {"path", "/p"}, {"error", "denied"}}},
      {"revoke", [] { trace_revoke_relay_delete_failed("503", "l1"); }, Level::kWarn,
       "relay delete failed on revoke (best-effort); link is revoked locally", {{"error", "503"}, {"link_id", "l1"}}},
      {"code", [] { trace_pairing_code_frame_stashed("queue full", kCode); }, Level::kWarn,
       "OutboundQueue backpressure \u2014 pairing code frame stashed in holding bucket (W146); relay drain will retry "
       "within 1s with the SAME ephemeral. No operator cleanup required unless the metric `pending_frame_expired` "
       "increments (60s stash TTL exceeded).",
       {{"error", "queue full"}, {"callsite", "tavrel_pairing_invite_create"}, {"pairing_code", log_tag(kCode)},
        {"divergence_class", "stranded_ephemeral_in_pairing_codes"}}},
      {"invite", [] { trace_invite_completion_failed("expired", kToken); }, Level::kWarn, "invite completion failed",
       {{"error", "expired"}, {"token", log_tag(kToken)}}},
  };
}

TEST(DispatcherEvents, ExactTextsLevelsAndFields) {
  for (const auto& e : all_events()) {
    // Opened anew for each row, so the count of one below covers this row's call and nothing left
    // over from earlier rows.
    base::log::ScopedCapture capture("tavrel_agent=info");
    e.raise();
    const auto events = capture.events();
    // An assertion, not an expectation: events[0] below must not be read when nothing was
    // captured.
    ASSERT_EQ(events.size(), 1u) << e.name;
    EXPECT_EQ(events[0].target, "tavrel_agent::mcp::dispatcher") << e.name;
    EXPECT_EQ(events[0].level, e.level) << e.name;
    EXPECT_EQ(events[0].message, e.message) << e.name;
    EXPECT_EQ(events[0].fields, e.fields) << e.name;
  }
}

TEST(DispatcherEvents, WarnFilterLeavesTheInfoEventsOut) {
  // One capture spans the whole loop here, so its total can be compared with the number of warn
  // rows: with 12 rows of which 2 are info, 10 records must remain.
  base::log::ScopedCapture capture("tavrel_agent=warn");
  std::size_t warnings = 0;
  for (const auto& e : all_events()) {
    e.raise();
    warnings += e.level == Level::kWarn ? 1 : 0;
  }
  EXPECT_EQ(capture.events().size(), warnings);
  for (const auto& event : capture.events()) EXPECT_EQ(event.level, Level::kWarn) << event.message;
}

// Pairing codes and invite tokens show only as a tag of this process: the same secret gives the
// same tag, another secret another, and the raw value appears in no line.
TEST(DispatcherEvents, SecretsAppearOnlyAsTags) {
  // The widest filter, so that a record at a low level holding the raw secret would be caught too.
  base::log::ScopedCapture capture("trace");
  trace_pairing_code_frame_stashed("queue full", kCode);
  trace_invite_completion_failed("expired", kToken);
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.line().find(kCode), std::string::npos) << event.line();
    EXPECT_EQ(event.line().find(kToken), std::string::npos) << event.line();
  }
  // regex_match needs the entire string to fit, so a tag is exactly 12 characters: "tag:" and
  // eight lowercase hex digits.
  const std::regex tag("tag:[0-9a-f]{8}");
  for (const auto& secret : {kCode, kToken, std::string()}) {
    EXPECT_TRUE(std::regex_match(log_tag(secret), tag)) << log_tag(secret);
    EXPECT_EQ(log_tag(secret), log_tag(secret));
  }
  EXPECT_NE(log_tag(kCode), log_tag(kToken));
}

}  // namespace
}  // namespace tavrel::agent::mcp
