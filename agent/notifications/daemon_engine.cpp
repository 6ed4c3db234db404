/*
 * Assembles the daemon's channels from the agent core and the setup, builds the notification
 * engine over them and hands back the task that runs it. The engine tells the channels apart by
 * name, so with this list the desktop channel gets its turn only when the SSE channel took
 * nothing.
 */
#include "agent/notifications/daemon_engine.hpp"

#include <utility>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/notifications/channels/os.hpp"
#include "agent/notifications/channels/sse.hpp"

namespace tavrel::agent::notifications {
namespace {

base::Clock& clock_of(const AgentCore& core) { return core.clock != nullptr ? *core.clock : base::system_clock(); }

// The engine is owned by the task's frame, so it lives exactly as long as the loop.
boost::asio::awaitable<void> run_engine(std::shared_ptr<AgentCore> core, std::unique_ptr<NotificationEngine> engine,
                                        base::BroadcastReceiver<NotificationEvent> receiver,
                                        base::CancellationToken shutdown) {
  co_await engine->run(std::move(receiver), std::move(shutdown));
  (void)core;  // held so that the database and clock outlive the engine
}

}  // namespace

ChannelList daemon_notification_channels(const AgentCore& core, const NotificationSetup& setup) {
  base::Clock& clock = clock_of(core);
  ChannelList channels;
  // The sender is copied into the channel and the stream count is shared with the core;
  // notification_sender must be set, as it is dereferenced unchecked.
  channels.push_back(std::make_unique<SseChannel>(*core.notification_sender, core.event_stream_count));
  channels.push_back(
      std::make_unique<OsChannel>(setup.show_sender, kBuildDesktopPlatform, setup.desktop_env, clock));
  channels.push_back(std::make_unique<host_adapters::ClaudeCodeJsonlAdapter>(setup.inbox, clock));
  return channels;
}

// A plain function, not a coroutine: the engine is built during the call, whereas a coroutine's
// body would wait until it was awaited. The engine is finished in its own statement because it
// reads core, which the return then moves away.
boost::asio::awaitable<void> run_daemon_notification_engine(std::shared_ptr<AgentCore> core,
                                                            base::BroadcastReceiver<NotificationEvent> receiver,
                                                            base::CancellationToken shutdown,
                                                            NotificationSetup setup) {
  auto engine = std::make_unique<NotificationEngine>(daemon_notification_channels(*core, setup), core->db,
                                                     clock_of(*core));
  return run_engine(std::move(core), std::move(engine), std::move(receiver), std::move(shutdown));
}

}  // namespace tavrel::agent::notifications
