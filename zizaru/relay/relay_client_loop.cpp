// The relay client loop: the address list, one connection at a time, the waits between them.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <chrono>

#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "base/utf8.hpp"
#include "zizaru/relay/relay_build_config.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "zizaru/relay/short_link.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// Keeps a client connected to one relay at a time for as long as shutdown is not requested. The
// address list is parsed from an environment value into the shared context, which the loop then
// reads on each pass. Each pass awaits one whole connection, turns its outcome into a delay, and
// waits that out unless shutdown comes first. Failures lengthen the delay and move on to the next
// address, while a normal close resets the back-off and stays on the same one.
std::string_view built_in_relay_url() { return kBuiltInRelayUrl; }

RelayContext::RelayContext(std::vector<std::string> urls, RelayTrust trust_in, AuthTokenCache& tokens_in,
                           base::Clock& clock_in, EnvReader env_in)
    : relay_urls(std::move(urls)),
      trust(std::move(trust_in)),
      tokens(tokens_in),
      clock(clock_in),
      relay_clock(clock_in),
      env(std::move(env_in)),
      short_link_tls(make_short_link_tls_context(trust.root_pems())) {
  // The loop takes the rotation modulo the list size, so an empty list would divide by zero.
  if (relay_urls.empty()) relay_urls.emplace_back(built_in_relay_url());
}

std::unique_ptr<RelayContext> RelayContext::from_process(AuthTokenCache& tokens) {
  EnvReader env = process_env_reader();
  auto ctx = std::make_unique<RelayContext>(parse_relay_urls(env("TAVREL_RELAY_URL")), RelayTrust::built_in(), tokens,
                                            base::system_clock(), env);
  ctx->relay_proxy = cli_relay_proxy();
  ctx->disable_direct_relay = cli_disable_direct_relay();
  return ctx;
}

namespace {

// Decodes the code point starting at `i` of valid UTF-8 `s`; sets `len`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For E3 80 80 that leaves 3, and two shifts by six give 0x3000.
  char32_t cp = b & (0xFF >> (n + 1));
  // Reads the continuation bytes without a bounds check, so callers must pass validated text that
  // starts on a code point boundary.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(code_point_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  // Scans forward because code points are decoded from their lead byte. The end moves only past
  // non-space characters, so inner spaces survive, and an all-space input yields an empty view.
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 0;
    const bool space = is_white_space(code_point_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// Takes the millisecond part of the wall clock, 0 to 999, as jitter; a time before the epoch gives
// 0.
std::uint32_t wall_jitter_ms(const base::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint32_t>(ms % 1000);
}

}  // namespace

std::vector<std::string> parse_relay_urls(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  // Validation must come before trimming, which decodes unchecked. Splitting at an ASCII comma
  // cannot cut a multi-byte character, so the pieces stay valid.
  if (value && base::is_valid_utf8(*value)) {
    std::string_view rest = *value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view piece = trim_unicode(rest.substr(0, comma));
      // Blank pieces are skipped: "a,, b" gives "a" and "b".
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) out.emplace_back(built_in_relay_url());
  return out;
}

std::chrono::milliseconds reconnect_delay(bool failed, std::uint32_t attempt, std::uint32_t jitter_ms) {
  if (!failed) return std::chrono::seconds(1);
  // The exponent is capped at 4, so failed attempts 1, 2, 3 and 4 wait 2, 4, 8 and 16 seconds plus
  // jitter, and later ones stay at 16.
  const std::uint32_t shift = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt, 4);
  return std::chrono::seconds(std::int64_t{1} << shift) + std::chrono::milliseconds(jitter_ms);
}

asio::awaitable<void> run_relay_client(agent::AgentCore& core, base::CancellationToken shutdown, RelayContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  const std::vector<std::string>& urls = ctx.relay_urls;
  // Created once outside the loop, so every connection shares the same recovery state.
  auto recovery = std::make_shared<AuthRecoveryState>();
  std::uint32_t attempt = 0;
  std::uint64_t rotation = 0;
  base::log::info(kRelayClientTarget, "relay client starting",
                  {{"urls", urls}, {"count", static_cast<std::uint64_t>(urls.size())}});
  while (!shutdown.is_cancelled()) {
    const std::string& url = urls[rotation % urls.size()];
    std::string url_copy = url;
    auto outcome = co_await run_relay_connection(std::move(url_copy), core, shutdown, recovery, ctx);
    std::chrono::milliseconds delay{0};
    if (outcome) {
      attempt = 0;
      delay = reconnect_delay(false, 0, 0);
      base::log::info(kRelayClientTarget, "relay connection closed, reconnecting", {{"url", url}});
    } else {
      // Saturates instead of wrapping to 0, which would drop the back-off to its shortest delay.
      attempt = attempt == UINT32_MAX ? attempt : attempt + 1;
      delay = reconnect_delay(true, attempt, wall_jitter_ms(ctx.clock));
      base::log::warn(kRelayClientTarget, "relay connection failed, retrying",
                      {{"url", url},
                       {"error", outcome.error()},
                       {"attempt", static_cast<std::uint64_t>(attempt)},
                       {"delay_ms", static_cast<std::uint64_t>(delay.count())}});
      if (urls.size() > 1) {
        ++rotation;
        base::log::info(kRelayClientTarget, "rotating to next relay URL",
                        {{"next_url", urls[rotation % urls.size()]}});
      }
    }
    // Shutdown may have arrived during the connection, in which case no wait is started.
    if (shutdown.is_cancelled()) break;
    const base::SteadyTime until = ctx.clock.steady_now() + delay;
    // The first to finish cancels the other; index 0 means shutdown won, so the loop ends without
    // sitting out the delay.
    auto race = base::on_strand(shutdown.cancelled() || ctx.clock.sleep_until(until));
    auto waited = co_await std::move(race);
    if (waited.index() == 0) break;
  }
  base::log::info(kRelayClientTarget, "relay client stopped");
}

}  // namespace tavrel::zizaru
