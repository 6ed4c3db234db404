#include "zizaru/daemon/recovery.hpp"

#include <vector>

#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::daemon";

}  // namespace

boost::asio::awaitable<void> recover_sessions(agent::AgentCore& core) {
  auto contacts = co_await core.contacts->list_contacts();
  if (!contacts) {
    // Reporting an unreadable contact list as "0 of 0 recovered" would hide it.
    base::log::warn(kTarget, "session recovery failed", {{"error", contacts.error().display()}});
    co_return;
  }
  std::vector<protocol::MailboxId> peers;
  for (const auto& contact : *contacts) {
    if (contact.pairing_state != "paired") continue;
    auto mailbox = base::hex_decode_array<32>(contact.mailbox_id);
    if (!mailbox) continue;
    peers.push_back(*mailbox);
  }
  const std::uint64_t total = peers.size();
  // The argument is moved into the call's frame here, so no temporary spans the suspension.
  auto load = core.crypto->load_session(std::move(peers));
  auto loaded = co_await std::move(load);
  if (!loaded) {
    base::log::warn(kTarget, "session recovery failed", {{"error", loaded.error().display()}});
    co_return;
  }
  base::log::info(kTarget, "session recovery complete", {{"recovered", *loaded}, {"total", total}});
}

}  // namespace tavrel::zizaru
