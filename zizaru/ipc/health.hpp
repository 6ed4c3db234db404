#pragma once
// /healthz (liveness: a fixed "ok") and /healthz/details (the status summary as compact JSON).

#include <boost/asio/awaitable.hpp>

#include "agent/services/state.hpp"
#include "zizaru/ipc/http_answer.hpp"

namespace tavrel::zizaru {

HttpAnswer healthz();

// Always 200: a failed status query becomes {"status":"degraded","error":...}.
HttpAnswer details_answer(const agent::Result<agent::AgentStatus>& status);
boost::asio::awaitable<HttpAnswer> healthz_details(agent::StateService& state);

}  // namespace tavrel::zizaru
