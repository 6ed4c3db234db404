/*
 * Serves one metrics scrape in the Prometheus text format. The handler takes the configured bearer
 * from the environment, checks the request's authorization against it, and queries the agent's
 * status only once that check has passed, so a refused caller costs no query. The renderer then
 * joins that status with counters kept by the observability registries into one body. A failed
 * status query is still answered with 200, the body then holding just the up gauge at 0.
 */
#include "zizaru/metrics_prom.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "agent/observability/metrics.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

namespace obs = agent::observability;

constexpr const char* kDisabled = "metrics disabled (set TAVREL_METRICS_BEARER to enable)\n";
constexpr const char* kRefused = "missing/invalid bearer\n";
// The label values of the push-route families. A route on a platform or host absent from these two
// lists does not show in the output; each added platform gives one more active line and, with two
// hosts, two attempts and two failures lines.
constexpr const char* kPlatforms[] = {"telegram", "discord", "whatsapp"};
constexpr const char* kHosts[] = {"hermes", "openclaw"};

// The body is some fifty short lines. They are formatted straight into one growing buffer: a
// string per line, or a std::string grown (and zero-filled) by every format call, cost more than
// the status query the body reports.
using Body = fmt::memory_buffer;

void put(Body& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// `format` is a FMT_COMPILE string: parsed once at build time rather than on every line.
template <class Format, class... Args>
void append(Body& out, const Format& format, Args&&... args) {
  fmt::format_to(fmt::appender(out), format, std::forward<Args>(args)...);
}

// Writes the two header lines of a family. Call it once per family, directly before its samples,
// because the format wants a family's lines kept together. The texts go in unescaped, so the help
// must hold no newline or backslash.
void family(Body& out, std::string_view name, std::string_view type, std::string_view help) {
  put(out, "# HELP ");
  put(out, name);
  put(out, " ");
  put(out, help);
  put(out, "\n# TYPE ");
  put(out, name);
  put(out, " ");
  put(out, type);
  put(out, "\n");
}

// Folds A to Z by hand, so the result does not depend on the process locale; any other byte must
// match exactly.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty snapshot writes nothing, not even the header, so such a family first appears in a
// scrape once it has a count.
void counter_family(Body& out, std::string_view name, std::string_view help, std::string_view label,
                    const obs::CounterSnapshot& snapshot) {
  if (snapshot.empty()) return;
  Body block;  // assembled apart, so no registry lock is ever held while `out` grows
  family(block, name, "counter", help);
  for (const auto& [value, count] : snapshot) {
    // Doubled braces print one literal brace: name n, label reason, value v and count 3 give
    // n{reason="v"} 3.
    append(block, FMT_COMPILE("{}{{{}=\"{}\"}} {}\n"), name, label, value, count);
  }
  out.append(block.data(), block.data() + block.size());
}

}  // namespace

// Gives the shortest digits that read back as the same double, without an exponent: 0.005 stays
// 0.005 and 1.0 becomes 1. The buffer holds any finite value, since the largest double has 309
// integer digits and the smallest takes 326 characters.
std::string prom_number(double v) {
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf.data(), end) : fmt::format("{}", v);
}

// An empty optional means the request may go on; otherwise the result is the answer to send. A
// bearer that is unset, empty or not UTF-8 turns the endpoint off with 404 whatever the request
// carries. Every later refusal is the same 401, so the reply does not tell which test failed.
std::optional<HttpAnswer> check_metrics_bearer(const std::optional<std::string>& configured,
                                               const std::optional<std::string_view>& authorization) {
  if (!configured || configured->empty() || !base::is_valid_utf8(*configured)) {
    return HttpAnswer{404, "text/plain; charset=utf-8", kDisabled};
  }
  const HttpAnswer refused{401, "text/plain; charset=utf-8", kRefused};
  if (!authorization) return refused;
  // Only tab and printable ASCII are accepted in the header, so a configured bearer with any other
  // character matches no request.
  for (const char c : *authorization) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return refused;
  }
  // The scheme is compared with its case and exactly one space; a second space counts as part of
  // the presented token.
  if (!authorization->starts_with("Bearer ")) return refused;
  // Seven is the length of "Bearer " with its space. The size test below must stay before
  // sodium_memcmp, which reads the same number of bytes from both sides and would run past a
  // shorter bearer.
  const std::string_view presented = authorization->substr(7);
  // Lengths first, then the bytes in constant time.
  if (presented.size() != configured->size() ||
      sodium_memcmp(presented.data(), configured->data(), presented.size()) != 0) {
    return refused;
  }
  return std::nullopt;
}

std::string render_metrics(const agent::Result<agent::AgentStatus>& status) {
  Body out;
  out.reserve(4096);  // the whole body, every family present, is about 3.9 KB
  const auto text = [&out] { return std::string(out.data(), out.size()); };
  const auto up = [&](int value) {
    family(out, "tavrel_zizaru_up", "gauge", "1 if agent is responding to internal status query.");
    append(out, FMT_COMPILE("tavrel_zizaru_up {}\n"), value);
  };
  // Without a status the gauges taken from it have no value, so the body ends here and the process
  // counters are left out too.
  if (!status) {
    up(0);
    return text();
  }
  const agent::AgentStatus& s = *status;
  family(out, "tavrel_zizaru_contacts", "gauge", "Total contacts in local agent DB.");
  append(out, FMT_COMPILE("tavrel_zizaru_contacts {}\n"), s.contact_count);
  family(out, "tavrel_zizaru_connection_info", "gauge", "Relay connection state (1 if matches label).");
  // One line per listed state, at most one of them 1. A display name outside the list makes all
  // four 0.
  for (const char* state : {"connected", "connecting", "disconnected", "degraded"}) {
    append(out, FMT_COMPILE("tavrel_zizaru_connection_info{{state=\"{}\"}} {}\n"), state,
           ascii_equal_ignore_case(s.connection_state.display_name(), state) ? 1 : 0);
  }
  family(out, "tavrel_zizaru_version_info", "gauge", "Zizaru build version (always 1, label carries version).");
  append(out, FMT_COMPILE("tavrel_zizaru_version_info{{version=\"{}\"}} 1\n"), s.version);
  family(out, "tavrel_zizaru_identity_present", "gauge", "1 if agent has a paired identity.");
  append(out, FMT_COMPILE("tavrel_zizaru_identity_present {}\n"), s.identity_exists ? 1 : 0);
  up(1);

  const obs::PipelineSnapshot pipeline = obs::pipeline_metrics();
  if (!pipeline.empty()) {
    Body block;
    family(block, "ap5_pipeline_overhead_seconds", "histogram",
           "Tavrel-scope AP5 push pipeline overhead from WS-frame-in to PushIntent-emit.");
    for (const auto& [key, entry] : pipeline) {
      const auto& [platform, host] = key;
      // The counts are printed as stored, with no summing here. The format wants each bucket to
      // include all smaller ones, so entry.buckets must already be cumulative.
      for (std::size_t i = 0; i < obs::kPipelineBucketBounds.size(); ++i) {
        append(block, FMT_COMPILE("ap5_pipeline_overhead_seconds_bucket{{platform=\"{}\",host=\"{}\",le=\"{}\"}} {}\n"),
               platform, host, prom_number(obs::kPipelineBucketBounds[i]), entry.buckets[i]);
      }
      // The +Inf bucket must equal the _count line, so both print entry.count.
      append(block, FMT_COMPILE("ap5_pipeline_overhead_seconds_bucket{{platform=\"{}\",host=\"{}\",le=\"+Inf\"}} {}\n"),
             platform, host, entry.count);
      append(block, FMT_COMPILE("ap5_pipeline_overhead_seconds_sum{{platform=\"{}\",host=\"{}\"}} {}\n"), platform,
             host, prom_number(entry.sum));
      append(block, FMT_COMPILE("ap5_pipeline_overhead_seconds_count{{platform=\"{}\",host=\"{}\"}} {}\n"), platform,
             host, entry.count);
    }
    out.append(block.data(), block.data() + block.size());
  }
  counter_family(out, "notification_suppressed_total", "Tavrel notifications computed but not delivered to host adapters.",
                 "reason", obs::notification_metrics());
  counter_family(out, "outbox_rate_limit_scope_total", "Relay RateLimitDenied frames received, sliced by RateLimitScope.",
                 "scope", obs::outbox_metrics());
  counter_family(out, "tavrel_outbound_queue_dropped_total",
                 "Frames dropped by the agent's OutboundQueue, sliced by drop reason.", "reason",
                 obs::outbound_queue_metrics());
  // Read once into locals, so the test and the printed lines agree. Either counter being non-zero
  // brings out both families: 0 hits and 2 collisions print 0 and 2.
  const std::uint64_t hits = obs::delivery_dedup_hits();
  const std::uint64_t collisions = obs::r4b_key_collisions();
  if (hits != 0 || collisions != 0) {
    family(out, "tavrel_agent_delivery_dedup_hit_total", "counter",
           "R4-B recipient-side dedup hits (sender, msg_id, K) triple matched a prior record.");
    append(out, FMT_COMPILE("tavrel_agent_delivery_dedup_hit_total {}\n"), hits);
    family(out, "tavrel_agent_r4b_key_collision_total", "counter",
           "R4-B recipient-side key-reuse collisions (sender, msg_id) seen with a different K — sender bug or "
           "malicious reuse.");
    append(out, FMT_COMPILE("tavrel_agent_r4b_key_collision_total {}\n"), collisions);
  }
  // These families are printed even at zero. Their values are fetched line by line rather than
  // from one snapshot, so attempts and failures can stem from slightly different moments.
  const obs::PushRouteMetrics& push = obs::push_route_metrics();
  family(out, "tavrel_push_routes_active", "gauge", "Active push delivery routes by platform.");
  for (const char* p : kPlatforms) {
    append(out, FMT_COMPILE("tavrel_push_routes_active{{platform=\"{}\"}} {}\n"), p, push.active(p));
  }
  family(out, "tavrel_push_route_send_attempts_total", "counter", "Cumulative push-delivery attempts.");
  for (const char* p : kPlatforms) {
    for (const char* h : kHosts) {
      append(out, FMT_COMPILE("tavrel_push_route_send_attempts_total{{platform=\"{}\",host=\"{}\"}} {}\n"), p, h,
             push.attempts(p, h));
    }
  }
  family(out, "tavrel_push_route_send_failures_total", "counter", "Cumulative push-delivery failures.");
  for (const char* p : kPlatforms) {
    for (const char* h : kHosts) {
      append(out, FMT_COMPILE("tavrel_push_route_send_failures_total{{platform=\"{}\",host=\"{}\"}} {}\n"), p, h,
             push.failures(p, h));
    }
  }
  return text();
}

boost::asio::awaitable<HttpAnswer> metrics_handler(agent::StateService& state,
                                                   std::optional<std::string_view> authorization) {
  std::optional<std::string> configured;
  // Read on each request and copied at once, as the pointer belongs to the environment. This
  // relies on no thread changing the environment while requests are served.
  if (const char* v = std::getenv("TAVREL_METRICS_BEARER"); v != nullptr) configured = std::string(v);
  if (auto refused = check_metrics_bearer(configured, authorization)) co_return *refused;
  const auto status = co_await state.status();
  // The failure is logged here because the scraper gets only the up gauge, without the error text.
  if (!status) {
    base::log::warn("tavrel_zizaru::metrics_prom", "/metrics: agent status query failed",
                    {{"error", status.error().display()}});
  }
  co_return HttpAnswer{200, "text/plain; version=0.0.4", render_metrics(status)};
}

}  // namespace tavrel::zizaru
