/*
 * Gathers facts about the local installation through file checks, connection attempts and two
 * child programs, then renders them as JSON or aligned text. gather_setup_facts fills one
 * SetupFacts in an order that matters: the installed and daemon flags come first, systemctl may
 * then raise both, and drift, state and suggested action are derived from the settled values.
 * Failed connections and child runs become false or an empty optional, so the remaining facts are
 * still collected.
 */
#include "zizaru/cli/setup_status.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <utility>
#include <vector>

#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "base/home_dir.hpp"
#include "base/process/child.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/runtime.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"

namespace tavrel::zizaru {
namespace fs = std::filesystem;
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::kTuple;

constexpr const char* kDaemonDownAction =
    "daemon down \xE2\x80\x94 restart via systemctl/launchctl, or call tavrel_setup_install with mode='repair'";

// Follows links and ignores the file type, so a directory, a regular file and a socket all count.
// Any stat failure means false.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The wait throws when it is cancelled; in within() that happens when the connection attempt wins,
// and the || operator absorbs it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Connecting tells more than the file's presence, since a socket file left behind by a dead daemon
// refuses the connection. The path is taken by value so that the coroutine owns it across
// suspensions.
asio::awaitable<bool> connect_unix(fs::path socket_path) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [err] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path.string()), kTuple);
  co_return !err;
}

asio::awaitable<bool> connect_tcp(std::string address) {
  // The last colon separates the port, which keeps IPv6 hosts whole: "[::1]:7179" splits into
  // "[::1]" and "7179", and the brackets are then removed for the resolver.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return false;
  std::string host = address.substr(0, colon);
  // The size test also keeps front() and back() away from an empty host, as in ":7179".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, address.substr(colon + 1), kTuple);
  if (rerr) co_return false;
  asio::ip::tcp::socket socket(executor);
  auto [cerr, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  co_return !cerr;
}

// The attempt raced with the time-out; a timer that wins cancels it, and counts as not listening.
asio::awaitable<bool> within(asio::awaitable<bool> attempt, std::chrono::milliseconds timeout) {
  auto race = base::on_strand(std::move(attempt) || sleep_for(timeout));
  auto outcome = co_await std::move(race);
  // Index 0 means the attempt finished before the timer; its own value can still be false, for
  // example after a refused connection.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// The child's PATH is the one of the environment seam; without one, the runner's default.
base::ChildEnv child_env(const base::EnvReader& env) {
  base::ChildEnv child;
  if (auto path = env("PATH")) {
    child.set.emplace_back("PATH", std::move(*path));
  } else {
    child.remove.emplace_back("PATH");
  }
  return child;
}

// Standard output of a child that exited with status 0 within its limit; none otherwise.
asio::awaitable<std::optional<std::string>> run_bounded(std::string program, std::vector<std::string> args,
                                                        const SetupStatusSeams& seams) {
  base::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = child_env(seams.env);
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(seams.child_time_limit);
  base::Clock& clock = seams.clock != nullptr ? *seams.clock : base::system_clock();
  auto outcome = co_await base::run_child(std::move(spec), clock);
  // A child without an outcome is tested first, so the outcome is dereferenced only when there is
  // one.
  if (!outcome || outcome->timed_out || !outcome->succeeded()) co_return std::nullopt;
  co_return std::move(outcome->out.bytes);
}

// The result is a view into the argument, which must outlive it. For " active\n" the first kept
// index is 1 and the last is 6, so 6 - 1 + 1 = 6 characters remain.
std::string_view trim_ascii(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Blank or empty input ends here, before npos could enter the length calculation.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

asio::awaitable<bool> systemd_reports_active(const SetupStatusSeams& seams) {
  std::vector<std::string> args{"is-active", "tavrel-zizaru"};
  auto run = run_bounded("systemctl", std::move(args), seams);
  auto out = co_await std::move(run);
  // The whole word must match, so "activating" does not count as active.
  co_return out && trim_ascii(base::to_utf8_lossy(*out)) == "active";
}

// shasum prints the digest followed by the file name, so the first token of the output is the
// digest. If the program is missing, fails or runs too long, the result is empty.
asio::awaitable<std::optional<std::string>> binary_digest(const std::string& binary_path,
                                                          const SetupStatusSeams& seams) {
  std::vector<std::string> args{"-a", "256", binary_path};
  auto run = run_bounded("shasum", std::move(args), seams);
  auto out = co_await std::move(run);
  if (!out || !base::is_valid_utf8(*out)) co_return std::nullopt;
  const std::string_view text = trim_ascii(*out);
  // Without any whitespace this is npos, and substr then takes the whole text.
  const auto end = text.find_first_of(" \t\r\n\f\v");
  const std::string_view token = text.substr(0, end);
  if (token.empty()) co_return std::nullopt;
  co_return std::string(token);
}

std::optional<fs::path> home_dir(const SetupStatusSeams& seams) {
  return base::home_directory(seams.env, seams.account_home);
}

// Only existence counts, and one file is enough. Without a home directory the answer is false.
bool any_push_hook(const std::optional<fs::path>& home) {
  if (!home) return false;
  const bool hermes = path_exists(*home / ".hermes/tavrel-push-ipc/hook.py");
  const bool openclaw =
      path_exists(*home / ".openclaw/tavrel-push-ipc/hook.py") || path_exists(*home / ".openclaw/tavrel-push-ipc/hook.js");
  const bool desktop = path_exists(*home / "Library/Application Support/Tavrel/tavrel-push-ipc/hook-win.js");
  return hermes || openclaw || desktop;
}

// A bypass outranks everything, even a healthy daemon. decide_action branches in the same order,
// so a new state has to be added to both.
std::string decide_state(const SetupFacts& f) {
  if (f.security_bypassed) return "security_bypassed";
  if (f.installed) return f.daemon_running ? "installed_healthy" : "installed_degraded";
  return "clean";
}

// Empty only for an installed, running daemon without a bypass, the one case where there is
// nothing to do.
std::optional<std::string> decide_action(const SetupFacts& f) {
  if (f.security_bypassed) return "\xE2\x9A\xA0\xEF\xB8\x8F Supply-chain bypass active \xE2\x80\x94 reinstall without --skip-verify";
  if (f.installed) return f.daemon_running ? std::nullopt : std::optional<std::string>(kDaemonDownAction);
  return "call tavrel_setup_install";
}

// An absent value becomes an explicit null, so the document has the same keys on every run.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string text_line(std::string_view label, std::string_view value) {
  std::string line(label);
  line += ':';
  // Pads "state:" from 6 to 16 characters, but would also cut a longer label, so a label may have
  // at most 15 characters before its colon.
  line.resize(16, ' ');
  line += value;
  line += '\n';
  return line;
}

}  // namespace

// The two attempts run one after the other, each with its own time-out, so the default of one
// second allows about two in all. Resolving the host name counts towards the TCP limit.
asio::awaitable<bool> probe_daemon_listening(fs::path data_dir, std::string address,
                                             std::chrono::milliseconds timeout) {
  const fs::path socket_path = data_dir / "ipc.sock";
  if (path_exists(socket_path)) {
    auto unix_attempt = within(connect_unix(socket_path), timeout);
    if (co_await std::move(unix_attempt)) co_return true;
  }
  auto tcp_attempt = within(connect_tcp(std::move(address)), timeout);
  co_return co_await std::move(tcp_attempt);
}

asio::awaitable<SetupFacts> gather_setup_facts(const SetupStatusSeams& seams) {
  SetupFacts f;
  const fs::path data_dir = resolve_data_dir(seams.data_dir_sources, seams.env);
  // Either key file marks an installation; a data directory with neither does not.
  f.installed = path_exists(data_dir) && (path_exists(data_dir / "auto-passphrase") || path_exists(data_dir / "master_key.enc"));
  const std::string address = base::utf8_env(seams.env, "TAVREL_IPC_ADDR").value_or("127.0.0.1:7179");
  auto listening = probe_daemon_listening(data_dir, address, seams.connect_timeout);
  f.daemon_running = co_await std::move(listening);
  // systemctl is asked only when the files show no installation but the unit file exists. An
  // active unit then sets both flags, even if nothing answered on the endpoint.
  if (!f.installed && path_exists(seams.data_dir_sources.unit_file)) {
    auto systemd = systemd_reports_active(seams);
    if (co_await std::move(systemd)) f.installed = f.daemon_running = f.via_systemctl = true;
  }
  // Computed after the systemctl step, which raises both flags together, so drift means key files
  // are present but nothing is listening.
  f.drift = f.installed && !f.daemon_running;
  if (f.drift) f.drift_reason = "daemon_not_listening";
  f.host = base::utf8_env(seams.env, "TAVREL_HOST_HINT").value_or("unknown");
  f.security_bypassed = path_exists(data_dir / "SECURITY-BYPASSED.md");
  const auto exe = seams.executable ? seams.executable() : agent::mcp::running_executable_path();
  // A path that is not valid UTF-8 is left out, and its digest with it.
  if (exe && base::is_valid_utf8(exe->native())) f.binary_path = exe->native();
  if (f.binary_path) {
    auto digest = binary_digest(*f.binary_path, seams);
    f.binary_sha256 = co_await std::move(digest);
  }
  // Needs the final installed, daemon and bypass values, so it must stay below the steps that set
  // them.
  f.state = decide_state(f);
  const bool route_file = path_exists(data_dir / "push-route-status.txt");
  const bool hooks = any_push_hook(home_dir(seams));
  // The status file outranks the hooks; hooks without it mean that no route has been recorded yet.
  f.push_route_status = route_file ? "native_push" : hooks ? "awaiting_first_message" : "not_configured";
  f.suggested_action = decide_action(f);
  co_return f;
}

nlohmann::ordered_json setup_status_document(const SetupFacts& f) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["state"] = f.state;
  doc["security_bypassed"] = f.security_bypassed;
  doc["binary_path"] = or_null(f.binary_path);
  doc["binary_sha256"] = or_null(f.binary_sha256);
  doc["manifest_sha256"] = nullptr;
  doc["sha_match"] = nullptr;
  doc["installed"] = f.installed;
  // The version compiled into this program, not one asked of the daemon; null when nothing is
  // installed.
  doc["version"] = f.installed ? nlohmann::ordered_json(base::kVersion) : nlohmann::ordered_json(nullptr);
  doc["daemon_running"] = f.daemon_running;
  // Repeats daemon_running, as no separate request is made to the daemon.
  doc["ipc_responding"] = f.daemon_running;
  doc["drift"] = f.drift;
  doc["drift_reason"] = or_null(f.drift_reason);
  doc["host"] = f.host;
  doc["suggested_action"] = or_null(f.suggested_action);
  doc["push_route_status"] = f.push_route_status;
  doc["setup_status_via_systemctl"] = f.via_systemctl;
  doc["schema_version"] = "v0112-adr039";
  return doc;
}

// Optional facts without a value lose their whole line here, unlike in the JSON form, where they
// appear as null.
std::string setup_status_text(const SetupFacts& f) {
  std::string text = text_line("state", f.state);
  if (f.security_bypassed) {
    // Sixteen spaces put the warning under the values that text_line aligns.
    text += std::string(16, ' ') +
            "\xE2\x9A\xA0\xEF\xB8\x8F  SUPPLY-CHAIN BYPASSED \xE2\x80\x94 reinstall without --skip-verify\n";
  }
  text += text_line("daemon_running", f.daemon_running ? "true" : "false");
  text += text_line("installed", f.installed ? "true" : "false");
  text += text_line("version", f.installed ? base::kVersion : "n/a");
  if (f.binary_path) text += text_line("binary_path", *f.binary_path);
  if (f.binary_sha256) text += text_line("binary_sha256", *f.binary_sha256);
  text += text_line("drift", f.drift ? "true" : "false");
  if (f.drift_reason) text += text_line("drift_reason", *f.drift_reason);
  text += text_line("push_route", f.push_route_status);
  return text;
}

// The seams are taken by value because gather_setup_facts holds a reference to them across its
// suspensions; this frame keeps them alive.
asio::awaitable<int> run_setup_status(bool json, SetupStatusSeams seams) {
  std::ostream& out = seams.out != nullptr ? *seams.out : std::cout;
  auto gather = gather_setup_facts(seams);
  const SetupFacts facts = co_await std::move(gather);
  if (json) {
    // The replace handler substitutes invalid UTF-8 in a string, where the default handler would
    // throw and print no document.
    out << setup_status_document(facts).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else {
    out << setup_status_text(facts);
  }
  out.flush();
  co_return 0;
}

}  // namespace tavrel::zizaru
