/*
 * Runs the process's one subcommand and turns its result into output and an exit status. run_cli
 * first sets up the TLS library, then the parsed command line, logging and the proxy flags, and
 * after that a chain of comparisons on cli.command picks the branch. A failing branch ends the
 * process from inside, while a successful one falls through to the final check that its answer was
 * written. The serve and daemon roles draw on objects built on first use and never freed, so
 * callbacks may keep plain pointers to them: the token cache feeds the relay context, which feeds
 * the daemon's configuration, which the serve callbacks pass on.
 */
#include "zizaru/cli/entry.hpp"

#include <openssl/ssl.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <type_traits>

#include "agent/mcp/dispatcher/intent_router.hpp"
#include "base/expected.hpp"
#include "base/log/exit.hpp"
#include "base/log/init.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/cli/cli.hpp"
#include "zizaru/cli/doctor.hpp"
#include "zizaru/cli/setup_status.hpp"
#include "zizaru/daemon/daemon.hpp"
#include "zizaru/cli/migrate_identity.hpp"
#include "zizaru/cli/one_shot.hpp"
#include "zizaru/cli/profiles_command.hpp"
#include "zizaru/cli/profile_activation.hpp"
#include "zizaru/cli/reset.hpp"
#include "zizaru/config/openclaw_profile.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "zizaru/cli/serve.hpp"
#include "zizaru/daemon/supervisor.hpp"
#include "zizaru/daemon/watchdog.hpp"
#include "zizaru/cli/claude_code_hook.hpp"
#include "zizaru/cli/keygen.hpp"
#include "zizaru/cli/verify_install.hpp"
#include "zizaru/installers/install_command.hpp"
#include "agent/core/data_dir.hpp"
#include "zizaru/mcp_server/mcp_server.hpp"
#include "zizaru/setup_helper/dispatch.hpp"

namespace tavrel::zizaru {
namespace {

// The function-local static makes the lambda run on the first call only, and the language makes
// that first run thread-safe, so repeated calls cost nothing.
void init_tls_library_once() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

// Subcommands whose bodies are not part of this build report so instead of pretending to work.
[[noreturn]] void not_available(const std::string& name) {
  std::fprintf(stderr, "error: the %s command is not available in this build yet\n", name.c_str());
  base::exit_process(1);
}

[[noreturn]] void exit_with(int status) { base::exit_process(status); }

// A one-shot command's answer is what it prints: an answer that could not be written (a full disk,
// a closed pipe) ends the command as a failure, never as a success.
void exit_unless_output_written() {
  // std::cout is flushed before stdout because, while the two are synchronized, its text passes
  // through the C stream. std::ferror then also reports a write that failed earlier and whose
  // result was ignored at the time, such as the std::fwrite in print_route.
  std::cout.flush();
  const bool failed = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) {
    std::fprintf(stderr, "error: the answer could not be written to standard output\n");
    exit_with(1);
  }
}

// A one-shot body's error ends the process with "error: {}" and status 1.
template <typename T>
T value_or_exit(base::Expected<T, std::string> result) {
  if (!result) {
    std::cout.flush();  // what the body printed before it failed comes first
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    exit_with(1);
  }
  // An Expected<void> holds nothing to move out, so for void the function simply returns once the
  // error case is excluded.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The router's decision as one line of compact JSON.
void print_route(const std::string& message) {
  const std::string line = agent::mcp::route_intent(message).dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Takes core and shutdown by value so that the coroutine's frame owns them for as long as
// run_relay_client works on *core. The context is a plain pointer and must outlive the task.
asio::awaitable<void> relay_client_body(CoreRef core, base::CancellationToken shutdown, RelayContext* ctx) {
  co_await run_relay_client(*core, std::move(shutdown), *ctx);
}

// The relay context and the task set live for the process: the token cache, the clock-drift offset
// and the proxy values outlast every watchdog restart.
const DaemonConfig& process_daemon_config() {
  static const DaemonConfig* config = [] {
    // release() gives up ownership for good: nothing deletes the context, so the pointer captured
    // below stays valid for each relay task started later, even during exit.
    RelayContext* relay = RelayContext::from_process(process_auth_token_cache()).release();
    auto tasks = std::make_shared<DaemonTasks>(default_daemon_tasks());
    // Replaces only the relay entry of the default task set. Every start gets its own core and
    // shutdown token but the same context, which is how the state in it survives a restart.
    tasks->relay_client = [relay](CoreRef core, base::CancellationToken shutdown) {
      return relay_client_body(std::move(core), std::move(shutdown), relay);
    };
    auto* c = new DaemonConfig();
    c->tasks = std::move(tasks);
    // The daemon reads the environment through the relay context's reader, so both see the same
    // variables.
    c->env = relay->env;
    return c;
  }();
  return *config;
}

// The serve role's process-wide set: it lives as long as the keepalive it starts.
ServeProcess& process_serve() {
  static ServeProcess* process = [] {
    auto* p = new ServeProcess();
    // process_daemon_config() is called inside the callback, so the relay context is built when a
    // daemon is first started and not when this set is created.
    p->run_daemon = [](bool accept_intro) { return run_daemon(accept_intro, std::nullopt, process_daemon_config()); };
    p->activate_profile = [](const ServeOptions& options) {
      return activate_profile(options.profile, options.profile_mode);
    };
    return p;
  }();
  return *process;
}

}  // namespace

// Hands out one cache per process by reference. main and the relay context must both come here,
// since a second cache would not see the seeded token.
AuthTokenCache& process_auth_token_cache() {
  static AuthTokenCache* cache = new AuthTokenCache();  // outlives detached tasks at exit
  return *cache;
}

boost::asio::awaitable<void> run_cli(int argc, char** argv) {
  init_tls_library_once();
  const Cli cli = parse_cli(argc, argv);
  const bool serve = cli.command == "serve";
  // Only serve writes a log file; every other role logs to standard error.
  std::optional<base::log::LogFlushGuard> guard =
      base::log::init_logging(serve ? cli.serve.log_file : std::optional<std::filesystem::path>{});
  if (serve) {
    // Set ahead of the dispatch, so the flags are in place before run_serve can start a daemon and
    // with it the relay context.
    init_cli_proxy_flags(cli.serve.relay_proxy, cli.serve.disable_direct_relay);
  } else {
    init_cli_proxy_flags(std::nullopt, false);
  }

  if (serve) {
    // The keepalive starts first, before the dispatch's own work, and once for the process.
    auto serving = run_serve(cli.serve, process_serve());
    auto served = co_await std::move(serving);
    if (!served) {
      // A failed profile activation is told apart from other serve errors by its prefix only; both
      // end with status 1.
      std::fprintf(stderr, "%s%s\n", served.error().activation ? "FAIL: " : "error: ", served.error().text.c_str());
      exit_with(1);
    }
  } else if (cli.command == "mcp-server") {
    auto serving = run_mcp_server_command();
    auto served = co_await std::move(serving);
    if (!served) {
      std::fprintf(stderr, "error: %s\n", served.error().c_str());
      exit_with(1);
    }
  } else if (cli.command == "status") {
    if (const int status = co_await run_status(); status != 0) exit_with(status);
  } else if (cli.command == "doctor") {
    auto doctor = run_doctor(cli.doctor_repair_indexes, DoctorSeams{});
    if (const int status = co_await std::move(doctor); status != 0) exit_with(status);
  } else if (cli.command == "setup-status") {
    auto setup_status = run_setup_status(cli.setup_status_json, SetupStatusSeams{});
    if (const int status = co_await std::move(setup_status); status != 0) exit_with(status);
  } else if (cli.command == "repair-relay-auth") {
    if (const int status = co_await run_repair_relay_auth(); status != 0) exit_with(status);
  } else if (cli.command == "verify-manifest") {
    if (const int status = run_verify_manifest(cli.verify_manifest.manifest, cli.verify_manifest.pubkey); status != 0) {
      exit_with(status);
    }
  } else if (cli.command == "debug query") {
    if (const int status = run_debug_query(cli.debug_sql); status != 0) exit_with(status);
  } else if (cli.command == "push generate-proof-code") {
    run_push_generate_proof_code();
  } else if (cli.command == "claude-code-hook") {
    ClaudeCodeHookOptions options;
    if (cli.hook_jsonl) options.jsonl = std::filesystem::path(*cli.hook_jsonl);
    co_await run_claude_code_hook(std::move(options), std::cout, std::cerr);
    // The hook writes to std::cout directly, so its output is pushed out here, and the check at
    // the end of the function then sees whether that worked.
    std::cout.flush();
  } else if (cli.command == "route-intent") {
    print_route(cli.route_message);
  } else if (cli.command == "reset") {
    // Full takes precedence over data-only, and with neither flag the mode is DryRun. If both
    // flags arrive set, the result is ResetMode::Full.
    const ResetMode mode = cli.reset.full        ? ResetMode::Full
                           : cli.reset.data_only ? ResetMode::DataOnly
                                                 : ResetMode::DryRun;
    value_or_exit(run_reset(mode, cli.reset.yes));
  } else if (cli.command == "openclaw-profile resolve") {
    OpenclawResolverInput input;
    input.profile = cli.openclaw_resolve.profile;
    const auto document = resolve_openclaw_profile(input);
    if (const int status = print_openclaw_resolution(document, cli.openclaw_resolve.json_strict_fail, std::cout);
        status != 0) {
      exit_with(status);
    }
  } else if (cli.command == "verify-install") {
    if (const int status = run_verify_install(cli.verify_install_token); status != 0) exit_with(status);
  } else if (cli.command == "setup-helper") {
    const int status = setup_helper::run_setup_helper(cli.setup_helper_json);
    // Checked before the status is looked at, so a lost answer wins over the helper's own result:
    // a status of 3 whose output could not be written exits with 1.
    exit_unless_output_written();
    if (status != 0) exit_with(status);
  } else if (cli.command == "keygen") {
    value_or_exit(run_keygen(cli.keygen));
  } else if (cli.command == "sign") {
    value_or_exit(run_sign(cli.sign));
  } else if (cli.command == "verify") {
    // Two failures share status 1 here: an error is printed by value_or_exit, while a plain false
    // ends the process without a further message from this branch.
    if (!value_or_exit(run_verify(cli.verify))) exit_with(1);
  } else if (cli.command.starts_with("profiles ")) {
    // Nested commands carry their full path in cli.command, as in "debug query". The prefix with
    // its trailing space catches every subcommand of profiles, and run_profiles tells them apart
    // from cli.profiles.
    if (const int status = run_profiles(cli.profiles); status != 0) exit_with(status);
  } else if (cli.command == "migrate-identity") {
    if (const int status = run_migrate_identity(cli.migrate_identity); status != 0) exit_with(status);
  } else if (cli.command == "install") {
    const auto status = installers::run_install(cli.install, agent::resolve_data_dir());
    std::cout.flush();
    if (!status) {
      // This error is an object with display(), not a std::string, so value_or_exit does not fit;
      // the branch repeats its order by hand, flushing standard output before the error line.
      std::fprintf(stderr, "error: %s\n", status.error().display().c_str());
      exit_with(1);
    }
    if (*status != 0) exit_with(*status);
  } else {
    // Reached by a command name that the parser accepts but no branch above handles. A new
    // subcommand therefore needs a branch here as well as in the parser.
    not_available(cli.command);
  }
  // serve and mcp-server are left out because they are long-running roles, not one-shot commands
  // with a single answer. For the rest, returning from here means status 0, so the output must
  // have been written.
  if (!serve && cli.command != "mcp-server") exit_unless_output_written();
  co_return;
}

}  // namespace tavrel::zizaru
