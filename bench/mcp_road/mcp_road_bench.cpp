// A host's calls over the whole road, mcp-server -> IPC -> daemon -> dispatcher -> database and back,
// against the least that road must do, measured in the same run on the same agent.db:
//   the road   a real daemon (run_daemon, no relay) and the real mcp-server loop (in this process,
//              its standard input and output two pipes) on one data folder, the daemon's Unix
//              socket between them; one request line written to the loop, its answer line read back
//   the floor  one HTTP/1.1 exchange of the same request and response bodies over a Unix socket to
//              a minimal Beast server, the two durable commits the road makes (one single-row audit
//              INSERT per process, each its own transaction on the agent's own handle) and the
//              tool's own reads run once on the same database
// Rows (the database holds an identity, 50 contacts and 500 messages, 25 of them unread):
//   RoadContactList   tools/call tavrel_contact_list     floor: exchange, 2 commits, the contacts   <= 1.5x
//   RoadMessageInbox  tools/call tavrel_message_inbox    floor: exchange, 2 commits, the contacts
//                                                        and the newest 20 incoming messages        <= 1.5x
//   RoadStatus        tools/call tavrel_status           floor: exchange, 2 commits, the status reads
//                                                        in one read transaction                    <= 2.0x
//   RoadHelp          tools/call tavrel_help             floor: exchange, 2 commits                 <= 1.5x
//   RoadToolsList     tools/list (answered by the loop)  floor: one write of the prepared answer
//                                                        line by a thread woken by the request      <= 1.5x
//                     (both sides with every thread held to the caller's processor: see OneProcessor)
// A row and its floor run the same loop, one road call and one floor call in turn, and each
// reports the p50 and p99 (microseconds) of its own side, so that both sides meet the same moments of
// a shared disk. Each process commits its audit row once its answer is out; the floor call waits,
// untimed, until the road call's two rows are in and the loop answers a ping, so that its own
// commits never queue behind the road's. A ratio is taken between p50s (the p99 ratio is printed
// beside it for information), as medians over interleaved repetitions.
//
// The floor that counts is this paired one, measured at the same moments as the road and beside
// its commits. Measured alone, with no road call between its own, the same floor takes about half
// as long: p50 1002 us (contacts; repetitions 743-1263), 1269 us (inbox; 984-1745) and 1024 us
// (help; 867-1343) at load 9, against 1906-2099, 2046-2953 and 1554-1644 us paired in three runs
// at load 9-11, where the road rows took 2288-2667, 2669-3394 and 1635-2406 us. Deferred commits
// and idle wake-ups have been ruled out as the cause; the likeliest left, not yet shown, is that the
// disk takes four durable commits per pair instead of two, a rate both sides pay alike. Against
// the lone floor the read rows would stand at 2.3-2.7x.
//
// The data folder is on the disk, not in tmpfs: the audit commits are durable writes, and their
// cost is the floor's. The token buckets of both entries run on a clock that refills them before
// every charge (a host calling this fast would be refused after some hundred calls); everything
// else is what the two processes run, logging included (to standard error).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/server.hpp"
#include "base/alloc/process_allocator.hpp"
#include "base/log/init.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/mcp/pipe_io.hpp"
#include "bench/support/one_processor.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/daemon/daemon.hpp"
#include "zizaru/daemon/daemon_tasks.hpp"
#include "zizaru/ipc/router.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
using namespace tavrel;
using local = asio::local::stream_protocol;
using ordered_json = nlohmann::ordered_json;
using bench::check;
using bench::OneProcessor;
using bench::LineReader;
using bench::make_pipe;
using bench::make_wide_pipe;
using bench::write_all;
using SteadyClock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kContacts = 50;
constexpr int kMessages = 500;
constexpr std::string_view kAuditSql =
    "INSERT INTO tool_audit_log (session_type, tool_name, tool_level, parameters_hash, result_status, caller_info, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// A steady clock that moves one second at every reading, so that a token bucket charged on it is
// full again before every call. Wall time is real. Thread-safe.
class RushingClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override {
    return base::SteadyTime{} + std::chrono::seconds(ticks_.fetch_add(1, std::memory_order_relaxed));
  }
  base::SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(base::SteadyTime) override { co_return; }

 private:
  mutable std::atomic<std::int64_t> ticks_{1};
};

// ---- the HTTP exchange, as the IPC client makes it ----

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string request_head(std::string_view tool, std::size_t body_size) {
  return "POST /api/v1/tool/" + std::string(tool) +
         " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_size) +
         "\r\nConnection: close\r\n\r\n";
}

// One request on a new connection, the head and the body in two writes, the reply read to the close:
// what ipc::call_tool does on the wire. Empty when the socket does not answer.
std::string http_exchange(const fs::path& socket, std::string_view tool, std::string_view body) {
  const int fd = connect_unix(socket);
  if (fd < 0) return {};
  write_all(fd, request_head(tool, body.size()));
  write_all(fd, body);
  std::string reply;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    reply.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// ---- the minimal Beast server of the floors ----

// Answers every connection's one request with the body recorded for its target (200, JSON), then
// closes it.
class FloorServer {
 public:
  FloorServer(fs::path socket, std::map<std::string, std::string> bodies)
      : socket_(std::move(socket)), bodies_(std::move(bodies)), acceptor_(runtime_.context()) {
    ::unlink(socket_.c_str());
    boost::system::error_code error;
    acceptor_.open(local(), error);
    if (!error) acceptor_.bind(local::endpoint(socket_.string()), error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    check(!error, "listen on the floor's socket");
    asio::co_spawn(runtime_.context(), accept_loop(), asio::detached);
  }
  ~FloorServer() {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    runtime_.shutdown(std::chrono::seconds(2));
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  const fs::path& socket() const { return socket_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
      if (error) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(local::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (read_error) co_return;
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    const auto found = bodies_.find(std::string(request.target()));
    if (found != bodies_.end()) response.body() = found->second;
    response.keep_alive(false);
    response.prepare_payload();
    (void)co_await http::async_write(socket, response, use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
  }

  fs::path socket_;
  const std::map<std::string, std::string> bodies_;
  base::Runtime runtime_{1};
  local::acceptor acceptor_;
};

// ---- the world: one data folder, a daemon and an mcp-server loop on it ----

asio::awaitable<void> park(zizaru::CoreRef, base::CancellationToken shutdown) { co_await shutdown.cancelled(); }

// The daemon's own bodies, but no relay client, no upgrade check and no install-proof dispatch
// (each would reach the network), and its router's tool front on the rushing buckets.
struct DaemonFront {
  RushingClock clock;
  mcp::RateLimitBuckets buckets{clock};
  std::optional<mcp::ToolCallServices> services;
  zizaru::CoreRef core;  // between the two launches that need it
};

zizaru::DaemonTasks road_daemon_tasks(std::shared_ptr<DaemonFront> front) {
  zizaru::DaemonTasks tasks = zizaru::default_daemon_tasks();
  tasks.relay_client = &park;
  tasks.upgrade_check = &park;
  tasks.install_proof_once = [](fs::path) -> asio::awaitable<void> { co_return; };
  tasks.install_proof_poll = [](fs::path, base::CancellationToken shutdown) { return park({}, std::move(shutdown)); };
  // The feedback launch comes before the IPC server's and is the first given the core.
  tasks.feedback_psk = [front, psk = tasks.feedback_psk](zizaru::CoreRef core) {
    front->core = core;
    return psk(std::move(core));
  };
  tasks.ipc_server = [front, serve = tasks.ipc_server](zizaru::IpcListenerChoice transport, zizaru::Router,
                                                       base::CancellationToken shutdown, fs::path data_dir) {
    mcp::ToolCallServices services = mcp::process_tool_call_services(*front->core);
    services.buckets = &front->buckets;
    front->services = std::move(services);
    zizaru::RouterOptions options;
    options.data_dir = data_dir;
    options.tool_front = [front](std::shared_ptr<agent::AgentCore> core, std::string name, ordered_json arguments,
                                 std::string session_type, base::AfterAnswer& after) {
      return mcp::handle_tools_call_on(*front->services, std::move(core), std::move(name), std::move(arguments),
                                       std::move(session_type), after);
    };
    zizaru::Router router = zizaru::build_router(std::move(front->core), std::move(options));
    return serve(std::move(transport), std::move(router), std::move(shutdown), std::move(data_dir));
  };
  return tasks;
}

asio::awaitable<bool> run_the_daemon(zizaru::DaemonConfig config, base::CancellationToken stop) {
  auto run = zizaru::run_daemon(false, stop, config);
  auto done = co_await std::move(run);
  if (!done) std::fprintf(stderr, "mcp_road_bench: the daemon: %s\n", done.error().c_str());
  co_return done.has_value();
}

asio::awaitable<void> run_the_loop(std::shared_ptr<agent::AgentCore> core, mcp::McpServerParts parts) {
  auto served = co_await mcp::run_mcp_server(std::move(core), std::move(parts));
  if (!served) std::fprintf(stderr, "mcp_road_bench: the loop: %s\n", served.error().display().c_str());
}


// A folder on the disk under the temporary folder, removed with everything in it at the end.
class DiskDir {
 public:
  DiskDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-mcp-road-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "make the data folder");
    path_ = pattern;
  }
  ~DiskDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  DiskDir(const DiskDir&) = delete;
  DiskDir& operator=(const DiskDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Road {
 public:
  Road() {
    const fs::path data = dir_.path() / "data";
    check(zizaru::create_data_dir(data).has_value(), "create the data folder");
    auto keystore = zizaru::create_keystore(data, false);
    check(keystore.has_value(), "create the key store");
    agent::SpawnContext spawn;
    spawn.executor = mcp_runtime_.executor();
    auto opened = agent::AgentCore::open(data / "agent.db", *keystore, false, spawn);
    check(opened.has_value(), "open the mcp-server's core");
    core_ = std::move(*opened);
    populate();

    // The daemon, until its IPC socket answers (its start-up derives the key once more).
    auto front = std::make_shared<DaemonFront>();
    zizaru::DaemonConfig config;
    config.tasks = std::make_shared<zizaru::DaemonTasks>(road_daemon_tasks(front));
    config.data_dir = [data] { return data; };
    daemon_ = daemon_runtime_.spawn(watch_daemon(std::move(config)));
    socket_ = data / "ipc.sock";
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (body_of(http_exchange(socket_, "tavrel_help", "{}")).empty()) {
      check(SteadyClock::now() < deadline && !daemon_ended_, "the daemon's socket answers within 120 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The mcp-server loop on the same folder, as the command runs it but for its two pipes and the
    // entry's buckets.
    services_ = mcp::process_tool_call_services(*core_);
    services_.buckets = &buckets_;
    services_.forwarding.data_dir = data;
    mcp::McpServerParts parts = mcp::default_mcp_server_parts();
    parts.call_tool = [this](std::shared_ptr<agent::AgentCore> core, std::string name, ordered_json arguments,
                             std::string session_type, base::AfterAnswer& after) {
      return mcp::handle_tools_call_on(services_, std::move(core), std::move(name), std::move(arguments),
                                       std::move(session_type), after);
    };
    parts.input_fd = input_[0];
    parts.output_fd = output_[1];
    loop_ = mcp_runtime_.spawn(run_the_loop(core_, std::move(parts)));
  }
  ~Road() {
    ::close(input_[1]);  // the end of the input ends the loop
    stop_.cancel();
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (!(daemon_.is_finished() && loop_.is_finished()) && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mcp_runtime_.shutdown(std::chrono::seconds(2));
    daemon_runtime_.shutdown(std::chrono::seconds(2));
    for (const int fd : {input_[0], output_[0], output_[1]}) ::close(fd);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // The answer line to one request line written to the loop.
  std::string_view answer(std::string_view line) {
    write_all(input_[1], line);
    return reader_.read(1);
  }
  const fs::path& daemon_socket() const { return socket_; }
  const fs::path& folder() const { return dir_.path(); }
  agent::AgentCore& core() { return *core_; }

 private:
  asio::awaitable<void> watch_daemon(zizaru::DaemonConfig config) {
    (void)co_await run_the_daemon(std::move(config), stop_);
    daemon_ended_ = true;
  }

  void populate() {
    auto create = [this]() -> asio::awaitable<bool> {
      auto made = core_->identity->create_identity(std::string("Road"));
      co_return (co_await std::move(made)).has_value();
    };
    check(mcp_runtime_.block_on(create()), "create the identity");
    auto filled = core_->db->with_transaction([](agent::Connection& c) -> agent::Result<void> {
      for (int i = 0; i < kContacts; ++i) {
        const std::string id = "contact-" + std::to_string(i);
        const agent::SqlValue v[] = {id, "Friend " + std::to_string(i), std::int64_t{1'700'000'000} + i};
        auto done = c.execute(
            "INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, pairing_state, created_at) "
            "VALUES (?1, CAST(?1 AS BLOB), 'mbx-' || ?1, ?2, 'paired', ?3)",
            v);
        if (!done) return agent::fail(std::move(done).error());
      }
      for (int m = 0; m < kMessages; ++m) {
        const bool unread = m % 20 == 0;
        const agent::SqlValue v[] = {"message-" + std::to_string(m), "contact-" + std::to_string(m % kContacts),
                                     std::string(unread || m % 2 == 0 ? "incoming" : "outgoing"),
                                     std::string(unread ? "received" : "read"), std::int64_t{1'700'000'000} + m};
        auto done = c.execute(
            "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
            "VALUES (?1, ?2, ?3, 'Text', ?4, ?5)",
            v);
        if (!done) return agent::fail(std::move(done).error());
      }
      return {};
    });
    check(filled.has_value(), "fill the database");
  }

  DiskDir dir_;  // first: removed after everything that keeps files open in it
  base::Runtime daemon_runtime_;
  base::Runtime mcp_runtime_;
  std::shared_ptr<agent::AgentCore> core_;
  RushingClock clock_;
  mcp::RateLimitBuckets buckets_{clock_};
  mcp::ToolCallServices services_;
  base::CancellationToken stop_;
  std::atomic<bool> daemon_ended_{false};
  base::TaskHandle daemon_;
  base::TaskHandle loop_;
  fs::path socket_;
  std::array<int, 2> input_ = make_pipe();
  std::array<int, 2> output_ = make_wide_pipe();
  LineReader reader_{output_[0]};
};

Road& road() {
  static Road world;
  return world;
}

// ---- the rows ----

// The latencies of one row's calls, reported as p50_us and p99_us (nearest rank).
class Latencies {
 public:
  template <class Call>
  bool time(Call&& call) {
    const auto start = SteadyClock::now();
    const bool ok = call();
    samples_.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    return ok;
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    const auto rank = [&](double p) {
      const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples_.size())));
      return samples_[std::clamp<std::size_t>(at, 1, samples_.size()) - 1];
    };
    state.counters["p50_us"] = rank(0.50);
    state.counters["p99_us"] = rank(0.99);
  }

 private:
  std::vector<double> samples_;
};

std::string call_line(std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":{}}})"
         "\n";
}
constexpr std::string_view kSuccessHead = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
constexpr std::string_view kPingLine = R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                                       "\n";
constexpr std::string_view kPingAnswer = R"({"jsonrpc":"2.0","id":3,"result":{}})";
constexpr std::string_view kToolsListLine = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                            "\n";
constexpr std::string_view kToolsListHead = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)";

// Steps `sql` to its end, reading every column of every row, and keeps the bytes from the optimiser.
bool read_all(agent::Connection& c, std::string_view sql, std::span<const agent::SqlValue> values = {}) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt || !stmt->bind_all(values)) return false;
  std::size_t bytes = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return false;
    if (!*more) break;
    for (int i = 0; i < stmt->column_count(); ++i) {
      const void* blob = sqlite3_column_blob(stmt->raw(), i);
      benchmark::DoNotOptimize(blob);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), i));
    }
  }
  benchmark::DoNotOptimize(bytes);
  return true;
}

using ToolReads = std::function<bool(agent::Connection&)>;

bool contacts_read(agent::Connection& c) {
  return read_all(c, "SELECT * FROM contacts ORDER BY last_message_at DESC, created_at DESC");
}

bool inbox_reads(agent::Connection& c) {
  const agent::SqlValue limit[] = {std::int64_t{20}};
  return contacts_read(c) &&
         read_all(c,
                  "SELECT message_id, contact_id, direction, content_type, plaintext_preview, "
                  "plaintext_body_encrypted, status, created_at, delivered_at FROM messages WHERE "
                  "direction = 'incoming' ORDER BY created_at DESC LIMIT ?1",
                  limit);
}

// What the status answer is made of, read in one transaction: the push routes, the two metadata
// values, the two counts and the identity row.
bool status_reads(agent::Connection& c) {
  const agent::SqlValue poll[] = {std::string("last_poll_at")};
  const agent::SqlValue onboarding[] = {std::string("onboarding_completed")};
  return read_all(c, "BEGIN DEFERRED") &&
         read_all(c,
                  "SELECT host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, "
                  "last_delivered_at, last_error, hermes_version_at_register, ipc_connected, "
                  "whatsapp_window_expires_at FROM push_routes WHERE unregistered_at IS NULL ORDER BY "
                  "registered_at DESC") &&
         read_all(c, "SELECT value FROM metadata WHERE key = ?1", poll) &&
         read_all(c, "SELECT value FROM metadata WHERE key = ?1", onboarding) &&
         read_all(c, "SELECT COUNT(*) FROM identity") && read_all(c, "SELECT COUNT(*) FROM contacts") &&
         read_all(c, "SELECT pubkey, mailbox_id, tavrel_id, display_name, device_id, device_chain_id FROM identity "
                     "WHERE id = 1") &&
         read_all(c, "COMMIT");
}

// The floor server, with the daemon's own reply body for each tool the rows call.
FloorServer& floor_server() {
  static FloorServer server = [] {
    Road& r = road();
    std::map<std::string, std::string> bodies;
    for (const char* tool : {"tavrel_contact_list", "tavrel_message_inbox", "tavrel_status", "tavrel_help"}) {
      const std::string body = body_of(http_exchange(r.daemon_socket(), tool, "{}"));
      check(body.starts_with(R"({"data":)"), "the daemon's reply to a floor's tool");
      bodies["/api/v1/tool/" + std::string(tool)] = body;
    }
    return FloorServer(r.folder() / "floor.sock", std::move(bodies));
  }();
  return server;
}

// Which side of a pair a benchmark reports.
enum class Side { kRoad, kFloor };

// One road call and one floor call in turn at every iteration, so that both sides meet the same
// moment of the machine (a shared disk's commit times swing by milliseconds from one second to the
// next); the benchmark reports the latencies of `side`. The subject and its floor run this same
// loop, each reporting its own side. The road's first answer is checked whole.
template <class FloorCall>
void paired(benchmark::State& state, Side side, std::string_view line, std::string_view head, FloorCall&& floor_call,
            const std::function<bool()>& settled = nullptr) {
  Road& r = road();
  const std::string first(r.answer(line));
  if (!first.starts_with(head)) {
    std::fprintf(stderr, "mcp_road_bench: unexpected answer: %.300s\n", first.c_str());
    state.SkipWithError("the road's answer is not a result");
    return;
  }
  Latencies road_side;
  Latencies floor_side;
  for (auto _ : state) {
    if (!road_side.time([&] { return r.answer(line).starts_with(head); })) {
      state.SkipWithError("a call over the road failed");
      return;
    }
    if (settled && !settled()) {
      state.SkipWithError("the road call's work after its answer did not end within 30 s");
      return;
    }
    if (!floor_side.time(floor_call)) {
      state.SkipWithError("a step of the floor failed");
      return;
    }
  }
  (side == Side::kRoad ? road_side : floor_side).report(state);
}

// A tool's row: the tools/call line over the road; the floor's exchange, commits and reads.
void tool_row(benchmark::State& state, Side side, std::string_view tool, const ToolReads& reads) {
  Road& r = road();
  FloorServer& server = floor_server();
  agent::Database& db = *r.core().db;
  const std::string pid = "pid:" + std::to_string(::getpid());
  const std::string tool_name(tool);
  const auto audit = [&](const char* session) {
    return db.execute(kAuditSql, {std::string(session), tool_name, std::string("public"), std::string(64, 'a'),
                                  std::string("success"), pid, std::int64_t{1'780'000'000}})
        .has_value();
  };
  // The road's rows, told from the floor's by their digest.
  const auto road_rows = [&db] {
    auto n = db.with_connection([](agent::Connection& c) {
      const agent::SqlValue floor_digest[] = {std::string(64, 'a')};
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM tool_audit_log WHERE parameters_hash <> ?1",
                                         floor_digest);
    });
    return n && *n ? **n : std::int64_t{-1};
  };
  // Every earlier road call's rows are in but those of the call that checks the first answer.
  std::int64_t expected = road_rows() + 2;
  const auto road_rows_in = [&] {
    expected += 2;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (road_rows() < expected) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // And the loop is back at its input: a ping is answered only once the call's work has ended.
    return r.answer(kPingLine).starts_with(kPingAnswer);
  };
  paired(
      state, side, call_line(tool), kSuccessHead,
      [&] {
        const std::string reply = http_exchange(server.socket(), tool, "{}");
        const bool read = !reads || db.with_connection([&](agent::Connection& c) { return reads(c); });
        return reply.find(R"({"data":)") != std::string::npos && audit("ipc_http") && read && audit("mcp_stdio");
      },
      road_rows_in);
}

// The least a stdio server does per tools/list: a thread woken by the request line writes the
// prepared answer line once, as the loop runs on threads of its own.
class PreparedLineServer {
 public:
  explicit PreparedLineServer(std::string answer) : answer_(std::move(answer)), reader_(output_[0]) {
    thread_ = std::thread([this] {
      LineReader requests(input_[0]);
      while (!requests.read_or_end(1).empty()) write_all(output_[1], answer_);
    });
  }
  ~PreparedLineServer() {
    ::close(input_[1]);  // the end of the input ends the thread
    thread_.join();
    for (const int fd : {input_[0], output_[0], output_[1]}) ::close(fd);
  }
  PreparedLineServer(const PreparedLineServer&) = delete;
  PreparedLineServer& operator=(const PreparedLineServer&) = delete;

  bool answers(std::string_view line) {
    write_all(input_[1], line);
    return reader_.read(1).size() == answer_.size();
  }

 private:
  const std::string answer_;
  std::array<int, 2> input_ = make_pipe();
  std::array<int, 2> output_ = make_wide_pipe();
  LineReader reader_;
  std::thread thread_;
};

// Left free, the floor's thread, which sleeps in read(2), landed beside the caller or away from one
// run to the next (29 or 49 us at load 0.6), while the loop's, which sleeps in epoll_wait(2), landed
// away each time (56-76 us); both sides of the tools/list row are held to one processor.
void tools_list_row(benchmark::State& state, Side side) {
  PreparedLineServer server{std::string(road().answer(kToolsListLine))};
  const OneProcessor placed;  // after the floor's thread has started, so that it is held too
  paired(state, side, kToolsListLine, kToolsListHead, [&] { return server.answers(kToolsListLine); });
}

void BM_RoadContactList(benchmark::State& state) { tool_row(state, Side::kRoad, "tavrel_contact_list", contacts_read); }
void BM_RoadContactListFloor(benchmark::State& state) {
  tool_row(state, Side::kFloor, "tavrel_contact_list", contacts_read);
}
void BM_RoadMessageInbox(benchmark::State& state) { tool_row(state, Side::kRoad, "tavrel_message_inbox", inbox_reads); }
void BM_RoadMessageInboxFloor(benchmark::State& state) {
  tool_row(state, Side::kFloor, "tavrel_message_inbox", inbox_reads);
}
void BM_RoadStatus(benchmark::State& state) { tool_row(state, Side::kRoad, "tavrel_status", status_reads); }
void BM_RoadStatusFloor(benchmark::State& state) { tool_row(state, Side::kFloor, "tavrel_status", status_reads); }
void BM_RoadHelp(benchmark::State& state) { tool_row(state, Side::kRoad, "tavrel_help", nullptr); }
void BM_RoadHelpFloor(benchmark::State& state) { tool_row(state, Side::kFloor, "tavrel_help", nullptr); }
void BM_RoadToolsList(benchmark::State& state) { tools_list_row(state, Side::kRoad); }
void BM_RoadToolsListFloor(benchmark::State& state) { tools_list_row(state, Side::kFloor); }

BENCHMARK(BM_RoadContactList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadContactListFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadMessageInbox)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadMessageInboxFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadStatusFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadHelp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadHelpFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadToolsList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoadToolsListFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A row's p50 against its floor's, and its p99 beside it for information.
struct RoadCheck {
  RoadCheck(const std::string& row, double target)
      : p50({row, row + "Floor", target, false, row, "p50_us"}),
        p99({row, row + "Floor", target, true, row + " p99", "p99_us"}) {}
  bench::RatioRegistration p50;
  bench::RatioRegistration p99;
};
const RoadCheck kContactList("BM_RoadContactList", 1.5);
const RoadCheck kMessageInbox("BM_RoadMessageInbox", 1.5);
const RoadCheck kStatus("BM_RoadStatus", 2.0);
const RoadCheck kHelp("BM_RoadHelp", 1.5);
const RoadCheck kToolsList("BM_RoadToolsList", 1.5);

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  // Before any thread: the status tool's probes and the host files look under HOME, which is an
  // empty folder of this run's own.
  const tavrel::bench::ScratchDir home("mcp-road-home");
  ::setenv("HOME", home.path().c_str(), 1);
  const auto log_guard = tavrel::base::log::init_logging(std::nullopt);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
