// The health and metrics answers as pure functions of a status result and the request's
// credential.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/observability/metrics.hpp"
#include "zizaru/ipc/health.hpp"
#include "zizaru/ipc/ipc.hpp"
#include "zizaru/ipc/metrics_prom.hpp"

namespace tavrel::zizaru {
namespace {

using agent::ConnectionState;
using agent::ConnectionStateKind;

// The fixed values here are spelled out again in the expected texts below: version 0.1.22, three
// contacts, an identity and the stage identity_created. Changing one means changing those strings
// too. relay_node_id is left unset, which the details body shows as null.
agent::AgentStatus status_with(ConnectionState state) {
  agent::AgentStatus s;
  s.version = "0.1.22";
  s.connection_state = std::move(state);
  s.contact_count = 3;
  s.identity_exists = true;
  s.onboarding_stage = agent::OnboardingStage::IdentityCreated;
  return s;
}

TEST(Health, DetailsForEveryConnectionState) {
  // The bodies are compared byte for byte, so the order of the JSON members counts as well as
  // their values. The tail stops short of the closing brace so that a row can add a member after
  // it. Clock drift does: it is reported as Reconnecting, with clock_drift_secs -42 at the end.
  // The reason given to auth_failed does not appear in the body.
  const std::string head = R"({"status":"ok","identity":true,"contacts":3,"connection":")";
  const std::string tail = R"(","version":"0.1.22","onboarding_stage":"identity_created","relay_node_id":null)";
  const std::pair<ConnectionState, std::string> cases[] = {
      {ConnectionState::of(ConnectionStateKind::Disconnected), head + "Disconnected" + tail + "}"},
      {ConnectionState::of(ConnectionStateKind::Connecting), head + "Connecting" + tail + "}"},
      {ConnectionState::of(ConnectionStateKind::Connected), head + "Connected" + tail + "}"},
      {ConnectionState::of(ConnectionStateKind::Reconnecting), head + "Reconnecting" + tail + "}"},
      {ConnectionState::clock_drift(-42), head + "Reconnecting" + tail + R"(,"clock_drift_secs":-42})"},
      {ConnectionState::of(ConnectionStateKind::Degraded), head + "Degraded" + tail + "}"},
      {ConnectionState::auth_failed("x"), head + "AuthFailed" + tail + "}"},
  };
  for (const auto& [state, body] : cases) {
    const HttpAnswer a = details_answer(status_with(state));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, body);
  }
  // With a relay node set, the member changes from null to a quoted string. A search is enough
  // here because the table has already fixed the rest of the body.
  auto s = status_with(ConnectionState::of(ConnectionStateKind::Connected));
  s.relay_node_id = "edge-7";
  EXPECT_NE(details_answer(s).body.find(R"("relay_node_id":"edge-7")"), std::string::npos);
}

TEST(Health, DegradedBodyAndLiveness) {
  // A failed status query still answers 200, and the failure shows in the body alone. The expected
  // text takes the error's own display string, so its wording is not fixed here. It is pasted in
  // unescaped, so the sample error must be one that needs no JSON escaping.
  const agent::Result<agent::AgentStatus> failed = agent::fail(agent::AgentError::database("disk I/O error"));
  const HttpAnswer a = details_answer(failed);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"status":"degraded","error":")" + failed.error().display() + R"("})");
  // Liveness takes no status at all, so a failing status query cannot change its answer.
  const HttpAnswer ok = healthz();
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.content_type, "text/plain; charset=utf-8");
}

TEST(Metrics, BearerTable) {
  struct Case {
    // The token the daemon is set up with; none, an empty one or one that is not UTF-8 counts as
    // metrics being off.
    std::optional<std::string> configured;
    std::optional<std::string> header;
    unsigned status;  // 0: allowed
  };
  // The first three rows carry a header that would match the configured value, and still get 404:
  // whether metrics are on is settled before the header counts. From there on the match is exact,
  // including the scheme's case and each blank. A tab may be part of a token, while a newline or
  // \x01 leads to 401.
  const Case cases[] = {
      {std::nullopt, "Bearer s3cret", 404},
      {"", "Bearer ", 404},
      {"\xFF", "Bearer \xFF", 404},
      {"s3cret", std::nullopt, 401},
      {"s3cret", "Bearer s3cret", 0},
      {"s3cret", "bearer s3cret", 401},
      {"s3cret", "Bearer  s3cret", 401},
      {"s3cret", "Bearer s3cre", 401},
      {"s3cret", "Bearer s3cret ", 401},
      {"s3cret ", "Bearer s3cret ", 0},  // stored with a trailing blank: only that matches
      {"s3cret ", "Bearer s3cret", 401},
      {"s3cret", "Bearer s3cret\x01", 401},
      {"tok\n", "Bearer tok\n", 401},  // a token with a byte no header can carry never matches
      {"t\tk", "Bearer t\tk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // The view points into the row's own string, which outlives the call. A missing header stays
    // nullopt and does not turn into an empty one.
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    // The check returns the refusal to send, or nothing when the request may go on.
    const auto refused = check_metrics_bearer(c.configured, header);
    if (c.status == 0) {
      EXPECT_FALSE(refused);
      continue;
    }
    // The lines below dereference the refusal, so a row that is wrongly let through has to end the
    // test here.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->content_type, "text/plain; charset=utf-8");
    // Both sizes count the final newline: 22 characters and the newline make 23 for the 401 text.
    EXPECT_EQ(refused->body.size(), c.status == 404 ? 55u : 23u);
    EXPECT_EQ(refused->body, c.status == 404 ? "metrics disabled (set TAVREL_METRICS_BEARER to enable)\n"
                                             : "missing/invalid bearer\n");
  }
}

// A refusal by this check is a JSON error envelope with code 1001, unlike the plain text of the
// metrics bearer check above. The two health paths pass without a header.
TEST(IpcBearer, OnlyTheExactSchemeAndTokenPassOutsideTheHealthPaths) {
  const std::string t = "0123456789abcdef";
  struct Case {
    std::string token, target;
    std::optional<std::string> header;
    bool passes;
  };
  // The token has 16 bytes, so a correct header has 7 + 16 = 23. The altered scheme and the
  // shifted token also come to 23 bytes, so a comparison of lengths alone would let them through;
  // the rows one byte short and one byte long cover the other side. A query after the path does
  // not change the outcome.
  const Case cases[] = {
      {t, "/healthz", std::nullopt, true},
      {t, "/healthz/details", std::nullopt, true},
      {t, "/metrics", std::nullopt, false},
      {t, "/metrics", "", false},
      {t, "/metrics", "Bearer " + t, true},
      {t, "/metrics?x=1", "Bearer " + t, true},
      {t, "/api/v1/system/repair-relay-auth", "Bearer " + t, true},
      {t, "/metrics", "bearer " + t, false},
      {t, "/metrics", "BearerX" + t, false},                  // same length, scheme altered
      {t, "/metrics", "Bearer  " + t.substr(1), false},       // same length, token one place later
      {t, "/metrics", "Bearer " + t.substr(0, 15), false},    // one byte short
      {t, "/metrics", "Bearer " + t + "0", false},            // one byte long
      {t, "/metrics", "Bearer " + t.substr(0, 15) + "e", false},  // last byte differs
      {t, "/metrics", "Bearer", false},
      {t, "/metrics", t, false},
      {"t\tk", "/metrics", "Bearer t\tk", true},
      {"t\x01k", "/metrics", "Bearer t\x01k", false},  // a byte no header may carry never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.header.value_or("<none>"));
    const IpcRequest request{"GET", c.target, c.header};
    const auto refused = require_bearer_token(request, c.token);
    if (c.passes) {
      EXPECT_FALSE(refused);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    EXPECT_EQ(refused->content_type, "application/json");
    EXPECT_EQ(refused->body, R"({"error":{"code":1001,"message":"invalid or missing auth token"}})");
  }
}

TEST(Metrics, FailedStatusGivesExactlyTheUpFamilyAtZero) {
  const agent::Result<agent::AgentStatus> failed = agent::fail(agent::AgentError::database("x"));
  // Comparing the whole text also shows that no other family is written when the status is
  // missing, not even those that do not depend on it.
  EXPECT_EQ(render_metrics(failed),
            "# HELP tavrel_zizaru_up 1 if agent is responding to internal status query.\n"
            "# TYPE tavrel_zizaru_up gauge\n"
            "tavrel_zizaru_up 0\n");
}

// Lists the family names in the order they are written. Repeats are kept, so a family declared
// twice would fail a comparison with the expected list.
std::vector<std::string> families(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("# TYPE ", at)) != std::string::npos) {
    // Steps over the 7 characters of the marker; the name then runs to the next blank. "# TYPE
    // tavrel_zizaru_up gauge" gives tavrel_zizaru_up.
    at += 7;
    out.push_back(body.substr(at, body.find(' ', at) - at));
  }
  return out;
}

// Holds while nothing in this process has recorded a counter. The counters are process-wide, and
// RecordedCountersInByteOrderAndTheDedupPair adds families to the output, so this test has to run
// before it or in a process of its own.
TEST(Metrics, FreshProcessWritesOnlyTheAlwaysPresentFamilies) {
  const std::string body = render_metrics(status_with(ConnectionState::of(ConnectionStateKind::Connected)));
  EXPECT_EQ(families(body),
            (std::vector<std::string>{"tavrel_zizaru_contacts", "tavrel_zizaru_connection_info",
                                      "tavrel_zizaru_version_info", "tavrel_zizaru_identity_present", "tavrel_zizaru_up",
                                      "tavrel_push_routes_active", "tavrel_push_route_send_attempts_total",
                                      "tavrel_push_route_send_failures_total"}));
  EXPECT_NE(body.find("tavrel_zizaru_connection_info{state=\"connected\"} 1\n"
                      "tavrel_zizaru_connection_info{state=\"connecting\"} 0\n"),
            std::string::npos);
  EXPECT_NE(body.find("tavrel_zizaru_version_info{version=\"0.1.22\"} 1\n"), std::string::npos);
  // The push counters are written with their labels at 0 before anything has been sent.
  EXPECT_NE(body.find("tavrel_push_route_send_failures_total{platform=\"whatsapp\",host=\"openclaw\"} 0\n"),
            std::string::npos);
  // The text ends in a newline and has no blank line between families.
  EXPECT_EQ(body.back(), '\n');
  EXPECT_EQ(body.find("\n\n"), std::string::npos);
}

// Reconnecting, clock drift and a failed login have no label of their own, so for them all four
// samples stand at 0. A null literal marks those rows.
TEST(Metrics, ConnectionInfoHasAtMostOneSampleSet) {
  const std::pair<ConnectionState, const char*> cases[] = {
      {ConnectionState::of(ConnectionStateKind::Connected), "connected"},
      {ConnectionState::of(ConnectionStateKind::Connecting), "connecting"},
      {ConnectionState::of(ConnectionStateKind::Disconnected), "disconnected"},
      {ConnectionState::of(ConnectionStateKind::Degraded), "degraded"},
      {ConnectionState::of(ConnectionStateKind::Reconnecting), nullptr},
      {ConnectionState::clock_drift(5), nullptr},
      {ConnectionState::auth_failed("r"), nullptr},
  };
  for (const auto& [state, lit] : cases) {
    const std::string body = render_metrics(status_with(state));
    for (const char* label : {"connected", "connecting", "disconnected", "degraded"}) {
      // Null is tested first because a string_view must not be built from a null pointer. The view
      // makes this a comparison of characters, not of addresses.
      const bool on = lit != nullptr && std::string_view(lit) == label;
      EXPECT_NE(body.find(std::string("tavrel_zizaru_connection_info{state=\"") + label + "\"} " + (on ? "1" : "0")),
                std::string::npos)
          << state.debug() << " " << label;
    }
  }
}

TEST(Metrics, RecordedCountersInByteOrderAndTheDedupPair) {
  namespace obs = agent::observability;
  // Adding 0 still creates the series, which then appears with the value 0. Both pairs are
  // recorded in the reverse of their byte order, so the sorted output cannot come from the order
  // of recording.
  obs::record_outbound_drop(obs::OutboundDropReason::kRequeueTailDrop, 0);
  obs::record_outbound_drop(obs::OutboundDropReason::kBackpressure, 2);
  obs::record_rate_limit_scope(protocol::RateLimitScope::Unknown);
  obs::record_rate_limit_scope(protocol::RateLimitScope::SendPair);
  // Only the collision is recorded, yet the dedup counter is expected as well, at 0: the two
  // appear together.
  obs::record_r4b_key_collision();
  const std::string body = render_metrics(status_with(ConnectionState::of(ConnectionStateKind::Connected)));
  EXPECT_NE(body.find("tavrel_outbound_queue_dropped_total{reason=\"backpressure\"} 2\n"
                      "tavrel_outbound_queue_dropped_total{reason=\"requeue_tail_drop\"} 0\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("outbox_rate_limit_scope_total{scope=\"send_pair\"} 1\n"
                      "outbox_rate_limit_scope_total{scope=\"unknown\"} 1\n"),
            std::string::npos);
  EXPECT_NE(body.find("tavrel_agent_delivery_dedup_hit_total 0\n"), std::string::npos);
  EXPECT_NE(body.find("tavrel_agent_r4b_key_collision_total 1\n"), std::string::npos);
  EXPECT_EQ(body.find("notification_suppressed_total"), std::string::npos);
  const auto f = families(body);
  // A name that is missing gives the list's size, which is less than no other position, so the
  // comparison fails when its left name is absent.
  const auto pos = [&](const char* name) { return std::find(f.begin(), f.end(), name) - f.begin(); };
  EXPECT_LT(pos("outbox_rate_limit_scope_total"), pos("tavrel_outbound_queue_dropped_total"));
  // The dedup pair follows the sorted counters as a block of its own; by byte order tavrel_agent
  // would come before tavrel_outbound.
  EXPECT_LT(pos("tavrel_outbound_queue_dropped_total"), pos("tavrel_agent_delivery_dedup_hit_total"));
  EXPECT_LT(pos("tavrel_agent_r4b_key_collision_total"), pos("tavrel_push_routes_active"));
}

TEST(Metrics, NumberForm) {
  // Whole values have no decimal point, and large ones have no exponent: 1e21 is written as a 1
  // and 21 zeros.
  const std::pair<double, const char*> cases[] = {{0.005, "0.005"}, {1.0, "1"}, {10.0, "10"}, {0.0, "0"},
                                                  {2.5, "2.5"},     {0.1, "0.1"}, {1e21, "1000000000000000000000"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(prom_number(v), text);
}

}  // namespace
}  // namespace tavrel::zizaru
