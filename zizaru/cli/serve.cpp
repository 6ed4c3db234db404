/*
 * Runs the serve role in a fixed order: keepalive task, environment variables, profile activation,
 * then one daemon run or the watchdog around repeated runs. An activation error ends it before any
 * daemon starts, and the flag in ServeFailure tells it from a daemon error.
 */
#include "zizaru/cli/serve.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include "base/runtime/runtime.hpp"
#include "zizaru/daemon/supervisor.hpp"

namespace tavrel::zizaru {

boost::asio::awaitable<base::Expected<void, ServeFailure>> run_serve(const ServeOptions& options,
                                                                     ServeProcess& process) {
  if (options.log_file && !process.keepalive_started) {
    // Stays set in the caller's ServeProcess, so a later call with the same object spawns no
    // second keepalive.
    process.keepalive_started = true;
    const auto executor = co_await boost::asio::this_coro::executor;
    base::spawn_task(executor, log_keepalive_task(*process.clock), "log_keepalive");
  }
  // Child processes inherit these; nothing on this platform reads them.
  if (options.force_tcp_ipc) ::setenv("TAVREL_DISABLE_NAMED_PIPE_IPC", "1", 1);
  // The final 1 overwrites an existing value; with the option off, an inherited value stays.
  if (options.enable_named_pipe_ipc) ::setenv("TAVREL_ENABLE_NAMED_PIPE_IPC", "1", 1);
  if (auto activated = process.activate_profile(options); !activated) {
    co_return base::unexpected(ServeFailure{true, std::move(activated).error()});
  }
  base::Expected<void, std::string> result;
  if (options.watchdog) {
    auto watched = run_watchdog(options.accept_intro, process.run_daemon, *process.clock);
    result = co_await std::move(watched);
  } else {
    auto once = process.run_daemon(options.accept_intro);
    result = co_await std::move(once);
  }
  if (!result) co_return base::unexpected(ServeFailure{false, std::move(result).error()});
  co_return base::Expected<void, ServeFailure>{};
}

}  // namespace tavrel::zizaru
