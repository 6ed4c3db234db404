#pragma once
// The upgrade check and the tasks that run it: one check (fetch the signed release manifest,
// directly or through the chosen proxy, verify and evaluate it, cache the result and store the
// feedback agent's details), the daemon's daily check, the start-up check of every mcp-server
// process, and the start-up feedback key task, which plants the feedback agent's pre-shared key from
// what earlier checks stored and, when that succeeds, sends the feedback queued meanwhile.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/core/json_members.hpp"
#include "agent/site_config.hpp"
#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/relay/release_fetch.hpp"

namespace tavrel::zizaru {

// The part of a check after the fetch, on the calling thread (the blocking pool): the identity key,
// the pause switch (INFO "upgrade check skipped: upgrades are paused" and Upgrade "upgrades are
// paused"), verification against `release_key_hex`, evaluation, the two cache rows, and the feedback
// agent's metadata and contact when the manifest names its mailbox id. Writes after verification
// are best effort. Nothing is written when a step before them fails.
agent::Result<agent::UpgradeCheckResult> record_upgrade_check(agent::AgentCore& core, std::string_view body,
                                                              const base::Clock& clock,
                                                              std::string_view release_key_hex = agent::kReleasePublicKeyHex);

inline constexpr std::chrono::milliseconds kUpgradeCheckTimeout{30'000};
inline constexpr std::chrono::hours kUpgradeCheckPeriod{24};

// What a check reaches outside the process. The defaults are production's: the manifest address,
// the compiled-in roots, the process's --relay-proxy value and environment, the built-in release
// key. Tests pass their own; nothing else changes them.
struct UpgradeCheckSeams {
  std::string url = release_manifest_url();
  std::vector<std::string> root_pems;  // empty: the compiled-in roots
  std::chrono::milliseconds timeout = kUpgradeCheckTimeout;
  std::optional<std::string> cli_proxy = cli_relay_proxy();
  base::EnvReader env = base::process_env_reader();
  std::string release_key_hex = std::string(agent::kReleasePublicKeyHex);
};

// One check: the proxy for the manifest host (the general-purpose choice, so WSS_PROXY never
// applies; NO_PROXY can cancel it; a URL the tunnel cannot use is logged and skipped), the fetch,
// then record_upgrade_check on the blocking pool. The error is the display text of the failure: the
// fetch's text or the agent error's. Proxy URLs are logged with their user information redacted.
boost::asio::awaitable<base::Expected<agent::UpgradeCheckResult, std::string>> run_upgrade_check(
    std::shared_ptr<agent::AgentCore> core, const UpgradeCheckSeams& seams, const base::Clock& clock);

// The daily check (the body of zizaru_upgrade_check): a check at once, and after a success the
// feedback key plant and, when it succeeds, the drain of queued feedback; then a wait of 24 h on
// `clock`, counted from the end of that pass, or until `shutdown`. A check under way is not
// interrupted; the loop ends at its next wait. `clock` must outlive the task.
boost::asio::awaitable<void> upgrade_check_task(std::shared_ptr<agent::AgentCore> core,
                                                base::CancellationToken shutdown, base::Clock& clock,
                                                UpgradeCheckSeams seams = {});

// One check in the background of an mcp-server process: INFO "startup upgrade check complete" or
// WARN "startup upgrade check failed" (target tavrel_zizaru); no plant, no drain.
boost::asio::awaitable<void> startup_upgrade_check_task(std::shared_ptr<agent::AgentCore> core,
                                                        base::Clock& clock = base::system_clock(),
                                                        UpgradeCheckSeams seams = {});

// WARN "plant_feedback_psk failed at startup" (field `error`) when the plant fails; then ends.
boost::asio::awaitable<void> startup_feedback_psk_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock);

}  // namespace tavrel::zizaru
