#pragma once
// /metrics: the status summary and the metric registries in the Prometheus text format 0.0.4.
// Off (404) unless TAVREL_METRICS_BEARER holds a token, and then only for "Bearer <token>".

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/services/state.hpp"
#include "zizaru/ipc/http_answer.hpp"

namespace tavrel::zizaru {

// The 404 or 401 answer when the request may not read metrics; none when it may. `configured` is
// the variable's raw value (none when unset); `authorization` the first Authorization header.
std::optional<HttpAnswer> check_metrics_bearer(const std::optional<std::string_view>& configured,
                                               const std::optional<std::string_view>& authorization);

// The exposition body for a status result (only the `up 0` family when it failed).
std::string render_metrics(const agent::Result<agent::AgentStatus>& status);

// Shortest decimal form that reads back as `v`, never in exponent notation ("1", "0.005").
std::string prom_number(double v);

boost::asio::awaitable<HttpAnswer> metrics_handler(agent::StateService& state,
                                                   std::optional<std::string_view> authorization);

}  // namespace tavrel::zizaru
