#pragma once
// One word for how new messages currently reach the user's IM chat, for the status answer:
// "native_push" (a push route is registered), "polling_fallback" (a poll within the last 300 s),
// "host_unsupported" (no IM host that carries push is recorded) or "not_configured".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "base/env.hpp"
#include "base/function_ref.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

// Never fails: a failing route listing gives "not_configured"; a missing, unreadable or
// non-numeric last_poll_at moves on to the host-detection file, read through `env`'s HOME.
boost::asio::awaitable<std::string_view> push_delivery_mode(AgentCore& core,
                                                            const base::Clock& clock = base::system_clock(),
                                                            base::EnvReader env = base::process_env_reader());

// The same word from what it is made of, read by the caller: the route listing (whether it found a
// route; a failure gives "not_configured"), last_poll_at as stored (none when missing or
// unreadable), the time, and the host-detection answer, asked for only when neither the routes nor
// the poll decide.
std::string_view push_delivery_mode_of(const Result<bool>& route_found, const std::optional<std::string>& last_poll,
                                       std::uint64_t now_unix, base::FunctionRef<ProbeAnswer()> host);

// Whether metadata last_poll_at (`stored`, Unix seconds as decimal text with an optional sign) is
// less than 301 seconds before `now_unix`; a time ahead counts as recent, other text as no poll.
bool polled_recently(std::string_view stored, std::uint64_t now_unix);

}  // namespace tavrel::agent::mcp
