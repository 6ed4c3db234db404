#pragma once
// The daemon's upgrade-side work: what a check does with the manifest it fetched, and the start-up
// feedback key task, which plants the feedback agent's pre-shared key from what earlier checks
// stored and, when that succeeds, sends the feedback queued meanwhile.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/core/json_members.hpp"
#include "agent/site_config.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

// The part of a check after the fetch, on the calling thread (the blocking pool): the identity key,
// the pause switch (INFO "upgrade check skipped: upgrades are paused" and Upgrade "upgrades are
// paused"), verification against `release_key_hex`, evaluation, the two cache rows, and the feedback
// agent's metadata and contact when the manifest names its mailbox id. Writes after verification
// are best effort. Nothing is written when a step before them fails.
agent::Result<agent::UpgradeCheckResult> record_upgrade_check(agent::AgentCore& core, std::string_view body,
                                                              const base::Clock& clock,
                                                              std::string_view release_key_hex = agent::kReleasePublicKeyHex);

// WARN "plant_feedback_psk failed at startup" (field `error`) when the plant fails; then ends.
boost::asio::awaitable<void> startup_feedback_psk_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock);

}  // namespace tavrel::zizaru
