#pragma once
// The daemon's notification engine: the SSE channel (the mcp-server processes following
// /api/v1/events), the desktop channel as fallback and the Claude Code inbox as the sidecar of new
// messages, over the agent core's database, clock and notification service.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "agent/agent_core.hpp"
#include "agent/notifications/engine.hpp"
#include "base/process/child.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"

namespace tavrel::agent::notifications {

// What the daemon's channels take from outside the core: the daemon fills it from inbox_path(),
// the process environment and claude_desktop_show_sender(); tests point it into their own directory.
struct NotificationSetup {
  std::filesystem::path inbox;   // the Claude Code inbox file
  base::ChildEnv desktop_env;    // the desktop command's environment; its PATH finds the command
  bool show_sender = false;      // whether desktop notifications name the sender
};

// "sse" over the core's sending side and stream count, "os" with the setup's flag and
// environment, "claude_code_jsonl" on the setup's inbox; in this order, on the core's clock.
ChannelList daemon_notification_channels(const AgentCore& core, const NotificationSetup& setup);

// Builds the engine over those channels and the core's database at once, and returns the task that
// runs it on `receiver` (a subscription to the core's notification service, taken before the task
// starts so that nothing sent meanwhile is missed) until `shutdown` or the queue's end.
boost::asio::awaitable<void> run_daemon_notification_engine(std::shared_ptr<AgentCore> core,
                                                            base::BroadcastReceiver<NotificationEvent> receiver,
                                                            base::CancellationToken shutdown,
                                                            NotificationSetup setup);

}  // namespace tavrel::agent::notifications
