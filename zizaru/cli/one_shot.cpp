/*
 * Runs short operator commands that end in a process exit status: it reports daemon health, asks a
 * running daemon to repair its relay login, checks a manifest signature against a key file, and
 * prints a fresh proof code. The repair command is the longest path: it picks the local socket or
 * TCP, connects under a time limit, sends one fixed HTTP/1.0 request, collects the reply until
 * close or deadline, splits off the body, prints it and turns it into a status. Results go to
 * stdout and diagnostics to stderr, so a script can read one without the other. The commands share
 * helpers but no state.
 */
#include "zizaru/cli/one_shot.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "agent/push/proof_code.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/services/upgrade/manifest_signature.hpp"
#include "agent/storage/cipher_check.hpp"
#include "agent/storage/database.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "zizaru/cli/health_probe.hpp"
#include "zizaru/cli/text.hpp"
#include "zizaru/config/data_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/ipc/auth.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The newline joins the text before the single `fputs`, and the flush keeps this stream in order
// with stdout when both reach the same terminal.
void err_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void out_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Returns the whole file as UTF-8 text, or nullopt with the reason in `error`, which stays
// untouched on success. An empty file is not a failure: it yields an empty string, and the caller
// must judge that.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("{} (os error {})", std::generic_category().message(errno), errno);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!base::is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// Inner white space stays: " ab c\n" becomes "ab c". Text made only of white space gives an empty
// string, caught before the subtraction that would otherwise work on `npos`.
std::string trim_ascii_ws(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The losing side of the timeout races below. It stands second in each `||`, so index 1 in the
// result means that time ran out before the socket operation finished.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- status ----

asio::awaitable<int> run_status() {
  // One probe decides everything: 0 for healthy, 2 for a daemon that answers badly, 1 for one that
  // can't be reached. Scripts can tell the last two apart by status alone.
  const DaemonHealth health = co_await probe_daemon_health();
  switch (health.kind) {
    case DaemonHealth::Kind::kHealthy:
      out_line("daemon: RUNNING");
      out_line(fmt::format("ipc:    {} (healthz OK)", health.transport));
      out_line("runtime_ready:         true (reachable)");
      out_line("onboarding_completed:  unknown (requires v0.1.9+ metadata read — see tavrel-zizaru debug query)");
      out_line("relay_connected:       unknown (inspect via tavrel_status MCP tool)");
      out_line("");
      out_line("For full detail use the MCP tool `tavrel_status` or");
      out_line(
          "    tavrel-zizaru debug query \"SELECT key,value FROM metadata WHERE key IN "
          "('runtime_ready','onboarding_completed','last_relay_connect');\"");
      co_return 0;
    case DaemonHealth::Kind::kUnhealthy:
      err_line(fmt::format("daemon: DEGRADED ({} healthz status {})", health.transport, health.status));
      co_return 2;
    // Leaves the switch for the shared "NOT RUNNING" ending, which is the only path that returns
    // 1.
    case DaemonHealth::Kind::kUnreachable:
      break;
  }
  err_line(fmt::format("daemon: NOT RUNNING ({})", health.reason));
  err_line("hint: start the daemon with `tavrel-zizaru serve` or check systemctl/launchctl status.");
  co_return 1;
}

// ---- repair-relay-auth ----

int repair_exit_status(std::string_view body_json) {
  // Every shape check precedes the access that relies on it, since `get_ref` throws on a JSON
  // value of another type. Broken JSON, a missing `data` or a numeric `status` therefore all end
  // as 3 and not as an exception.
  const auto read = base::json::read_tree(body_json);
  if (!read || !read->is_object()) return 3;
  const nlohmann::ordered_json& doc = *read;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return 3;
  const auto status = data->find("status");
  if (status == data->end() || !status->is_string()) return 3;
  const auto& s = status->get_ref<const std::string&>();
  if (s == "repair_initiated") return 0;
  // The tool answers "noop" with reason "not_auth_failed"; the bare word is still read as the same
  // outcome.
  if (s == "not_auth_failed") return 2;
  if (s == "noop") {
    const auto reason = data->find("reason");
    if (reason != data->end() && reason->is_string() && reason->get_ref<const std::string&>() == "not_auth_failed") {
      return 2;
    }
  }
  return 3;
}

namespace {

constexpr std::string_view kRepairHint = "hint: start with `tavrel-zizaru serve`, or check systemctl/launchctl status.";

// Built in one buffer of its final size: a request that carries the token leaves no copy behind
// when it is wiped.
std::string repair_request(std::string_view token) {
  // HTTP/1.0 with "Connection: close" lets `read_reply` take the end of the stream as the end of
  // the reply. The "Content-Length: 2" counts the two bytes of the "{}" body, so the two must
  // change together.
  constexpr std::string_view kHead = "POST /api/v1/system/repair-relay-auth HTTP/1.0\r\nHost: localhost\r\n";
  constexpr std::string_view kAuthorization = "Authorization: Bearer ";
  constexpr std::string_view kLineEnd = "\r\n";
  constexpr std::string_view kTail = "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::string r;
  r.reserve(kHead.size() + kAuthorization.size() + token.size() + kLineEnd.size() + kTail.size());
  r += kHead;
  // An empty token drops the whole header line. The local socket path relies on this, as does TCP
  // when no token could be read.
  if (!token.empty()) {
    r += kAuthorization;
    r += token;
    r += kLineEnd;
  }
  r += kTail;
  return r;
}

}  // namespace

namespace {

// The token as `ipc-token` holds it, without the white space around it; empty when unreadable.
std::string_view trimmed_token(const base::LockedSecret& token) {
  // The result is a view into the secret's own memory, so no second copy of the token arises here.
  // The `LockedSecret` must outlive it.
  std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
  const auto ws = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

// Collects the reply until the peer closes, a read fails or five seconds have passed in total. The
// remaining time is worked out again for each chunk: if the first arrives after 2 s, the next read
// gets 3 s, so a slow sender can't stretch the limit. A timeout isn't reported; the caller gets
// whatever came in, and finds a cut-off header by its missing blank line.
template <class Socket>
asio::awaitable<std::string> read_reply(Socket& socket) {
  std::string reply;
  reply.reserve(2048);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char chunk[4096];
    auto read = socket.async_read_some(asio::buffer(chunk), base::kTuple);
    auto read_race = base::on_strand(std::move(read) || timer_sleep(left));
    auto got = co_await std::move(read_race);
    if (got.index() == 1) break;
    auto [err, n] = std::get<0>(got);
    // Appended before the error test, so bytes delivered together with an error or end of stream
    // are kept.
    reply.append(chunk, n);
    if (err) break;
  }
  co_return reply;
}

int not_running(const std::string& reason) {
  err_line(fmt::format("daemon: NOT RUNNING ({})", reason));
  err_line(std::string(kRepairHint));
  return 1;
}

}  // namespace

asio::awaitable<int> run_repair_relay_auth() {
  const std::filesystem::path data_dir = resolve_data_dir();
  const std::filesystem::path socket_path = data_dir / "ipc.sock";
  auto executor = co_await asio::this_coro::executor;
  std::string reply;
  std::string transport;
  struct stat st {};
  // The mere presence of the socket path settles the transport. If it exists but nobody accepts,
  // the command ends with 1 and doesn't try TCP.
  if (::stat(socket_path.c_str(), &st) == 0) {
    transport = "uds";
    asio::local::stream_protocol::socket socket(executor);
    auto connect = socket.async_connect(asio::local::stream_protocol::endpoint(socket_path.string()), base::kTuple);
    // Errors arrive as values in a tuple and not as exceptions. That matters for the race: `||`
    // waits for the first side to succeed, so a refused connect that threw would leave the command
    // waiting for the timer, and the refusal would show up late.
    auto connect_race = base::on_strand(std::move(connect) || timer_sleep(std::chrono::seconds(5)));
    auto connected = co_await std::move(connect_race);
    if (connected.index() == 1) co_return not_running("UDS connect timeout");
    if (auto [err] = std::get<0>(connected); err) co_return not_running("UDS connect refused: " + err.message());
    const std::string request = repair_request("");
    auto [werr, wn] = co_await asio::async_write(socket, asio::buffer(request), base::kTuple);
    if (werr) co_return not_running("UDS write failed: " + werr.message());
    reply = co_await read_reply(socket);
  } else {
    transport = "tcp";
    std::string address = "127.0.0.1:7179";
    if (const char* v = std::getenv("TAVREL_IPC_ADDR"); v != nullptr && base::is_valid_utf8(v)) address = v;
    // Searches from the right because an IPv6 host has colons of its own: "[::1]:7179" splits into
    // "[::1]" and "7179", and the next step strips the brackets to give the resolver "::1".
    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    asio::ip::tcp::socket socket(executor);
    asio::ip::tcp::resolver resolver(executor);
    auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, base::kTuple);
    if (rerr) co_return not_running("TCP connect failed: " + rerr.message());
    auto connect = asio::async_connect(socket, endpoints, base::kTuple);
    auto connect_race = base::on_strand(std::move(connect) || timer_sleep(std::chrono::seconds(5)));
    auto connected = co_await std::move(connect_race);
    if (connected.index() == 1) co_return not_running("TCP connect timeout");
    if (auto [err, ep] = std::get<0>(connected); err) co_return not_running("TCP connect failed: " + err.message());
    // Read only once the connection stands, so a daemon that isn't there never causes the token to
    // be loaded.
    auto token = read_ipc_token(data_dir);
    std::string request = repair_request(token ? trimmed_token(*token) : std::string_view());
    // Declared after `request`, so it is destroyed first, while the string still exists; this
    // covers the early return on a failed write too.
    const base::WipeOnExit wipe(request);  // the request carries the token
    auto [werr, wn] = co_await asio::async_write(socket, asio::buffer(request), base::kTuple);
    if (werr) co_return not_running("TCP write failed: " + werr.message());
    reply = co_await read_reply(socket);
  }

  // The first blank line ends the headers; a later one belongs to the body. An empty reply lands
  // here as well and gives 3.
  const auto sep = reply.find("\r\n\r\n");
  if (sep == std::string::npos) {
    err_line("daemon: REPLY MALFORMED (no body separator)");
    co_return 3;
  }
  const std::string body = reply.substr(sep + 4);
  const auto parsed = base::json::read_tree(body);
  if (!parsed) {
    err_line(fmt::format("daemon: REPLY UNPARSEABLE ({})", parsed.error()));
    err_line("raw: " + first_code_points(base::to_utf8_lossy(body), 400));
    co_return 3;
  }
  // The `replace` handler substitutes invalid UTF-8 in strings, where the default handler would
  // throw.
  out_line(parsed->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  err_line("ipc: " + transport);
  co_return repair_exit_status(body);
}

// ---- verify-manifest ----

int run_verify_manifest(const std::filesystem::path& manifest_path, const std::filesystem::path& pubkey_path) {
  // Status 2 means that the check could not be made (unreadable file, bad JSON), and 1 that it was
  // made and failed, a missing signature included.
  std::string error;
  const auto manifest = read_file(manifest_path, error);
  if (!manifest) {
    err_line("FAIL: cannot read manifest: " + error);
    return 2;
  }
  const auto pubkey = read_file(pubkey_path, error);
  if (!pubkey) {
    err_line("FAIL: cannot read pubkey file: " + error);
    return 2;
  }
  // Key files commonly end in a newline. Only the key is trimmed; the manifest goes on byte for
  // byte, because the signature covers its text.
  const std::string key = trim_ascii_ws(*pubkey);
  // Read as the upgrade reads it: a manifest this command accepts is one the upgrade would judge alike.
  const auto read = agent::read_manifest_document(*manifest);
  if (!read) {
    err_line(fmt::format("FAIL: manifest is not valid JSON: {}", read.error()));
    return 2;
  }
  const nlohmann::ordered_json& doc = read->json();
  const auto sig = doc.is_object() ? doc.find("signature") : doc.end();
  if (!doc.is_object() || sig == doc.end() || !sig->is_string() || sig->get_ref<const std::string&>().empty()) {
    err_line("FAIL: manifest has no `signature` field or it is empty");
    return 1;
  }
  const std::string signed_text = agent::split_manifest_signature(*manifest);
  if (auto verified = agent::verify_manifest_signature(signed_text, sig->get_ref<const std::string&>(), key);
      !verified) {
    err_line("FAIL: manifest signature verification failed: " + verified.error().display());
    return 1;
  }
  out_line("OK: manifest signature verified");
  return 0;
}

// ---- push generate-proof-code ----

void run_push_generate_proof_code() {
  const std::string code = agent::generate_proof_code();
  // The note goes to stderr so that stdout carries the code alone and can be piped.
  err_line(
      "note: this code is held in this CLI process's memory only. For the auto_register flow, invoke the MCP tool "
      "`tavrel_push_register_auto` against the running daemon.");
  out_line(code);
}

}  // namespace tavrel::zizaru
