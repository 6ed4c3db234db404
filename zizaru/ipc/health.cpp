/*
 * Answers the two health probes: one with fixed text that reads no state, the other by awaiting
 * the state service and passing its result, success or failure, to a plain function that builds
 * the JSON.
 */
#include "zizaru/ipc/health.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::zizaru {

HttpAnswer healthz() { return {200, "text/plain; charset=utf-8", "ok"}; }

HttpAnswer details_answer(const agent::Result<agent::AgentStatus>& status) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!status) {
    body["status"] = "degraded";
    body["error"] = status.error().display();
  } else {
    const agent::AgentStatus& s = *status;
    // Means only that the query succeeded: a ClockDrift connection still reports "ok" here.
    body["status"] = "ok";
    body["identity"] = s.identity_exists;
    body["contacts"] = s.contact_count;
    body["connection"] = std::string(s.connection_state.display_name());
    body["version"] = s.version;
    body["onboarding_stage"] = std::string(agent::onboarding_stage_text(s.onboarding_stage));
    // Without a relay the key stays, as null; clock_drift_secs below is left out instead.
    body["relay_node_id"] = s.relay_node_id ? nlohmann::ordered_json(*s.relay_node_id) : nlohmann::ordered_json(nullptr);
    if (s.connection_state.kind == agent::ConnectionStateKind::ClockDrift) {
      body["clock_drift_secs"] = s.connection_state.drift_secs;
    }
  }
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return {200, "application/json", body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

boost::asio::awaitable<HttpAnswer> healthz_details(agent::StateService& state) {
  const auto status = co_await state.status();
  co_return details_answer(status);
}

}  // namespace tavrel::zizaru
