#include "zizaru/daemon/upgrade_tasks.hpp"

#include "agent/mcp/faq.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::zizaru {
namespace {
constexpr std::string_view kUpgradeTaskTarget = "tavrel_zizaru::daemon";
}  // namespace

boost::asio::awaitable<void> startup_feedback_psk_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock) {
  auto planted = co_await base::spawn_blocking(
      [&core, &clock] { return agent::plant_feedback_psk(*core->db, *core->keystore, clock); });
  if (!planted) {
    base::log::warn(kUpgradeTaskTarget, "plant_feedback_psk failed at startup", {{"error", planted.error().display()}});
    co_return;
  }
  co_await agent::mcp::drain_and_send_queued_feedback(*core);
}

}  // namespace tavrel::zizaru
