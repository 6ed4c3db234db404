/*
 * Two start-up steps that report only through the log, so the caller gets no sign of success or
 * failure. The first narrows the contact list to decoded mailbox ids and hands them to the crypto
 * service in one call; the second leaves the work to the agent-task scan and logs its counters.
 * Both hold the core by reference across suspensions, so it must outlive the awaited call.
 */
#include "zizaru/daemon/recovery.hpp"

#include <vector>

#include "agent/agent_task/recovery.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kRecoveryLogTarget = "tavrel_zizaru::daemon";

}  // namespace

boost::asio::awaitable<void> recover_sessions(agent::AgentCore& core) {
  auto contacts = co_await core.contacts->list_contacts();
  if (!contacts) {
    // Reporting an unreadable contact list as "0 of 0 recovered" would hide it.
    base::log::warn(kRecoveryLogTarget, "session recovery failed", {{"error", contacts.error().display()}});
    co_return;
  }
  std::vector<protocol::MailboxId> peers;
  for (const auto& contact : *contacts) {
    if (contact.pairing_state != "paired") continue;
    auto mailbox = base::hex_decode_array<32>(contact.mailbox_id);
    if (!mailbox) continue;
    peers.push_back(*mailbox);
  }
  // Read before the list is given away by move. Contacts skipped above are not counted: of five
  // contacts with three paired, one of them with an undecodable id, the total is 2.
  const std::uint64_t total = peers.size();
  // The argument is moved into the call's frame here, so no temporary spans the suspension.
  auto load = core.crypto->load_session(std::move(peers));
  auto loaded = co_await std::move(load);
  if (!loaded) {
    base::log::warn(kRecoveryLogTarget, "session recovery failed", {{"error", loaded.error().display()}});
    co_return;
  }
  base::log::info(kRecoveryLogTarget, "session recovery complete", {{"recovered", *loaded}, {"total", total}});
}

boost::asio::awaitable<void> recover_agent_task_messages(agent::AgentCore& core) {
  auto report = co_await agent::agent_task::run_receive_side_recovery(core);
  if (!report) {
    base::log::warn(kRecoveryLogTarget, "B1b: agent_task receive-side recovery scan failed",
                    {{"error", report.error().display()}});
    co_return;
  }
  // A finished scan logs at info even with a nonzero errors counter; only a scan that returns no
  // report takes the warning above.
  base::log::info(kRecoveryLogTarget, "B1b: agent_task receive-side recovery scan complete",
                  {{"dispatched", report->dispatched},
                   {"skipped_non_agent_task", report->skipped_non_agent_task},
                   {"skipped_invalid_json", report->skipped_invalid_json},
                   {"skipped_acp_invalid", report->skipped_acp_invalid},
                   {"errors", report->errors},
                   {"cutoff_unix_secs", report->cutoff_unix_secs}});
}

}  // namespace tavrel::zizaru
