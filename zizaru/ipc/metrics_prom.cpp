#include "zizaru/ipc/metrics_prom.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/observability/metrics.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

namespace obs = agent::observability;

constexpr const char* kDisabled = "metrics disabled (set TAVREL_METRICS_BEARER to enable)\n";
constexpr const char* kRefused = "missing/invalid bearer\n";

// The body is some sixty short lines, most of them fixed text. Every fixed run (a family's HELP
// and TYPE lines, a sample's name and labels up to its value) is joined at build time, so a scrape
// costs a few dozen copies and integer conversions into one buffer: formatting the lines one by
// one cost about half as much as the status query the body reports.
struct Text {
  std::array<char, 320> chars{};
  std::size_t size = 0;
  constexpr operator std::string_view() const { return {chars.data(), size}; }
};

constexpr Text join(std::initializer_list<std::string_view> parts) {
  Text out;
  for (const std::string_view part : parts) {
    for (const char c : part) out.chars.at(out.size++) = c;  // every Text is a constant: an overflow fails the build
  }
  return out;
}

constexpr Text header(std::string_view name, std::string_view type, std::string_view help) {
  return join({"# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n"});
}

// A family of one unlabelled sample: its HELP and TYPE lines, then the sample up to its value.
constexpr Text single(std::string_view name, std::string_view type, std::string_view help) {
  return join({header(name, type, help), name, " "});
}

constexpr Text kUp = single("tavrel_zizaru_up", "gauge", "1 if agent is responding to internal status query.");
constexpr Text kContacts = single("tavrel_zizaru_contacts", "gauge", "Total contacts in local agent DB.");
constexpr Text kConnectionInfo =
    header("tavrel_zizaru_connection_info", "gauge", "Relay connection state (1 if matches label).");
constexpr std::string_view kConnectionLabels[] = {"connected", "connecting", "disconnected", "degraded"};
constexpr auto kConnectionSamples = [] {
  std::array<Text, std::size(kConnectionLabels)> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = join({"tavrel_zizaru_connection_info{state=\"", kConnectionLabels[i], "\"} "});
  }
  return out;
}();
constexpr Text kVersionInfo = join({header("tavrel_zizaru_version_info", "gauge",
                                           "Zizaru build version (always 1, label carries version)."),
                                    "tavrel_zizaru_version_info{version=\""});
constexpr Text kIdentityPresent =
    single("tavrel_zizaru_identity_present", "gauge", "1 if agent has a paired identity.");
constexpr Text kPipeline = header("ap5_pipeline_overhead_seconds", "histogram",
                                  "Tavrel-scope AP5 push pipeline overhead from WS-frame-in to PushIntent-emit.");
constexpr Text kDedupHits =
    single("tavrel_agent_delivery_dedup_hit_total", "counter",
           "R4-B recipient-side dedup hits (sender, msg_id, K) triple matched a prior record.");
constexpr Text kKeyCollisions = single("tavrel_agent_r4b_key_collision_total", "counter",
                                       "R4-B recipient-side key-reuse collisions (sender, msg_id) seen with a "
                                       "different K — sender bug or malicious reuse.");

// A counter family whose label values come from a registry snapshot.
struct CounterFamily {
  Text header;
  Text sample;  // the sample name and the label, up to the opening quote of its value
};
constexpr CounterFamily counter(std::string_view name, std::string_view help, std::string_view label) {
  return {header(name, "counter", help), join({name, "{", label, "=\""})};
}
constexpr CounterFamily kSuppressed = counter(
    "notification_suppressed_total", "Tavrel notifications computed but not delivered to host adapters.", "reason");
constexpr CounterFamily kRateLimitScopes = counter(
    "outbox_rate_limit_scope_total", "Relay RateLimitDenied frames received, sliced by RateLimitScope.", "scope");
constexpr CounterFamily kOutboundDrops =
    counter("tavrel_outbound_queue_dropped_total", "Frames dropped by the agent's OutboundQueue, sliced by drop reason.",
            "reason");

constexpr std::string_view kPlatforms[] = {"telegram", "discord", "whatsapp"};
constexpr std::string_view kHosts[] = {"hermes", "openclaw"};

constexpr Text kRoutesActive = header("tavrel_push_routes_active", "gauge", "Active push delivery routes by platform.");
constexpr auto kRoutesActiveSamples = [] {
  std::array<Text, std::size(kPlatforms)> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = join({"tavrel_push_routes_active{platform=\"", kPlatforms[i], "\"} "});
  }
  return out;
}();

// The samples of a route counter, platform by platform, each with the hosts in order.
constexpr std::array<Text, std::size(kPlatforms) * std::size(kHosts)> route_samples(std::string_view name) {
  std::array<Text, std::size(kPlatforms) * std::size(kHosts)> out;
  std::size_t i = 0;
  for (const std::string_view platform : kPlatforms) {
    for (const std::string_view host : kHosts) {
      out[i++] = join({name, "{platform=\"", platform, "\",host=\"", host, "\"} "});
    }
  }
  return out;
}
constexpr Text kRouteAttempts =
    header("tavrel_push_route_send_attempts_total", "counter", "Cumulative push-delivery attempts.");
constexpr auto kRouteAttemptsSamples = route_samples("tavrel_push_route_send_attempts_total");
constexpr Text kRouteFailures =
    header("tavrel_push_route_send_failures_total", "counter", "Cumulative push-delivery failures.");
constexpr auto kRouteFailuresSamples = route_samples("tavrel_push_route_send_failures_total");

// Room for the largest body without the pipeline histogram, which nothing records (about 4.6 KB
// with every counter at its maximum), so a scrape allocates the body once.
constexpr std::size_t kBodyReserve = 5120;

void put(std::string& out, std::string_view text) { out.append(text); }

void put(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits;  // 2^64 - 1 has 20
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The value, then the end of the line.
void put_value(std::string& out, std::uint64_t value) {
  put(out, value);
  out.push_back('\n');
}

void put_real(std::string& out, double v) {
  std::array<char, 400> buf;  // the longest fixed form of a double, sign included, fits
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec == std::errc{}) {
    out.append(buf.data(), end);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The snapshot was copied under the registry's lock and that lock is already released: the body
// grows with no registry lock held.
void put_counters(std::string& out, const CounterFamily& family, const obs::CounterSnapshot& snapshot) {
  if (snapshot.empty()) return;
  put(out, family.header);
  for (const auto& [label, count] : snapshot) {
    put(out, family.sample);
    put(out, label);
    put(out, "\"} ");
    put_value(out, count);
  }
}

void put_pipeline(std::string& out, const obs::PipelineSnapshot& pipeline) {
  if (pipeline.empty()) return;
  std::array<std::string, obs::kPipelineBucketBounds.size()> bounds;
  for (std::size_t i = 0; i < bounds.size(); ++i) put_real(bounds[i], obs::kPipelineBucketBounds[i]);
  put(out, kPipeline);
  for (const auto& [key, entry] : pipeline) {
    const auto& [platform, host] = key;
    // `{platform="…",host="…"`, shared by every sample of the entry
    std::string labels = "{platform=\"";
    labels.append(platform).append("\",host=\"").append(host).append("\"");
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      put(out, "ap5_pipeline_overhead_seconds_bucket");
      put(out, labels);
      put(out, ",le=\"");
      put(out, bounds[i]);
      put(out, "\"} ");
      put_value(out, entry.buckets[i]);
    }
    put(out, "ap5_pipeline_overhead_seconds_bucket");
    put(out, labels);
    put(out, ",le=\"+Inf\"} ");
    put_value(out, entry.count);
    put(out, "ap5_pipeline_overhead_seconds_sum");
    put(out, labels);
    put(out, "} ");
    put_real(out, entry.sum);
    out.push_back('\n');
    put(out, "ap5_pipeline_overhead_seconds_count");
    put(out, labels);
    put(out, "} ");
    put_value(out, entry.count);
  }
}

}  // namespace

std::string prom_number(double v) {
  std::string out;
  put_real(out, v);
  return out;
}

std::optional<HttpAnswer> check_metrics_bearer(const std::optional<std::string_view>& configured,
                                               const std::optional<std::string_view>& authorization) {
  if (!configured || configured->empty() || !base::is_valid_utf8(*configured)) {
    return HttpAnswer{404, "text/plain; charset=utf-8", kDisabled};
  }
  const HttpAnswer refused{401, "text/plain; charset=utf-8", kRefused};
  if (!authorization) return refused;
  for (const char c : *authorization) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return refused;
  }
  if (!authorization->starts_with("Bearer ")) return refused;
  const std::string_view presented = authorization->substr(7);
  // Lengths first, then the bytes in constant time.
  if (presented.size() != configured->size() ||
      sodium_memcmp(presented.data(), configured->data(), presented.size()) != 0) {
    return refused;
  }
  return std::nullopt;
}

std::string render_metrics(const agent::Result<agent::AgentStatus>& status) {
  std::string out;
  out.reserve(kBodyReserve);
  if (!status) {
    put(out, kUp);
    put_value(out, 0);
    return out;
  }
  const agent::AgentStatus& s = *status;
  put(out, kContacts);
  put_value(out, s.contact_count);
  put(out, kConnectionInfo);
  const std::string_view shown = s.connection_state.display_name();
  for (std::size_t i = 0; i < kConnectionSamples.size(); ++i) {
    put(out, kConnectionSamples[i]);
    put_value(out, ascii_equal_ignore_case(shown, kConnectionLabels[i]) ? 1 : 0);
  }
  put(out, kVersionInfo);
  put(out, s.version);
  put(out, "\"} 1\n");
  put(out, kIdentityPresent);
  put_value(out, s.identity_exists ? 1 : 0);
  put(out, kUp);
  put_value(out, 1);

  put_pipeline(out, obs::pipeline_metrics());
  put_counters(out, kSuppressed, obs::notification_metrics());
  put_counters(out, kRateLimitScopes, obs::outbox_metrics());
  put_counters(out, kOutboundDrops, obs::outbound_queue_metrics());
  const std::uint64_t hits = obs::delivery_dedup_hits();
  const std::uint64_t collisions = obs::r4b_key_collisions();
  if (hits != 0 || collisions != 0) {
    put(out, kDedupHits);
    put_value(out, hits);
    put(out, kKeyCollisions);
    put_value(out, collisions);
  }
  const obs::PushRouteMetrics& push = obs::push_route_metrics();
  put(out, kRoutesActive);
  for (std::size_t i = 0; i < std::size(kPlatforms); ++i) {
    put(out, kRoutesActiveSamples[i]);
    put_value(out, push.active(kPlatforms[i]));
  }
  const auto put_routes = [&](const Text& head, const auto& samples, auto read) {
    put(out, head);
    std::size_t i = 0;
    for (const std::string_view platform : kPlatforms) {
      for (const std::string_view host : kHosts) {
        put(out, samples[i++]);
        put_value(out, (push.*read)(platform, host));
      }
    }
  };
  put_routes(kRouteAttempts, kRouteAttemptsSamples, &obs::PushRouteMetrics::attempts);
  put_routes(kRouteFailures, kRouteFailuresSamples, &obs::PushRouteMetrics::failures);
  return out;
}

boost::asio::awaitable<HttpAnswer> metrics_handler(agent::StateService& state,
                                                   std::optional<std::string_view> authorization) {
  {
    // Read afresh at every request, and viewed only before the first suspension.
    std::optional<std::string_view> configured;
    if (const char* v = std::getenv("TAVREL_METRICS_BEARER"); v != nullptr) configured = v;
    if (auto refused = check_metrics_bearer(configured, authorization)) co_return *std::move(refused);
  }
  auto query = state.status();
  const auto status = co_await std::move(query);
  if (!status) {
    base::log::warn("tavrel_zizaru::metrics_prom", "/metrics: agent status query failed",
                    {{"error", status.error().display()}});
  }
  co_return HttpAnswer{200, "text/plain; version=0.0.4", render_metrics(status)};
}

}  // namespace tavrel::zizaru
