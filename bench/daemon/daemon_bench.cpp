// The daemon's own paths against their floors, measured in the same run on the same data:
//   run_daemon from its entry to the first launch,  vs the key store's Argon2id unlock, AgentCore::open
//     1,000 paired contacts with stored sessions       of the same file and load_session of the same
//                                                       1,000 mailboxes, called directly
//   one /metrics body, every registry populated     vs StateService::status alone
//     that has a recorder (the pipeline histogram
//     and push-route counters have none yet)
//   GET /healthz on a new ipc.sock connection       vs the same 61 bytes to a bare Asio Unix-socket
//                                                       server answering with a reply of the same size
//   record_outbound_drop from 16 threads            vs the same threads bumping one mutex-guarded counter
// The files live in a tmpfs folder where there is one, so disk syncs do not hide the overhead.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/observability/metrics.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/ratio.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/daemon/daemon.hpp"
#include "zizaru/daemon/daemon_tasks.hpp"
#include "zizaru/cli/health_probe.hpp"
#include "zizaru/ipc/ipc.hpp"
#include "zizaru/ipc/metrics_prom.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kContacts = 1000;
constexpr const char* kBearer = "bench-metrics-bearer";

fs::path scratch(const std::string& name) {
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("tavrel-daemon-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

base::Runtime& runtime() {
  static base::Runtime rt(2);
  return rt;
}

// The grace period of a shutdown is not part of any figure: this clock lets it pass at once.
class InstantClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  base::SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(base::SteadyTime) override { co_return; }
};

asio::awaitable<void> park(zizaru::CoreRef, base::CancellationToken shutdown) { co_await shutdown.cancelled(); }
asio::awaitable<void> end_at_once(zizaru::CoreRef, base::CancellationToken) { co_return; }
asio::awaitable<base::Expected<void, std::string>> park_mesh(zizaru::CoreRef, base::CancellationToken shutdown) {
  co_await shutdown.cancelled();
  co_return base::Expected<void, std::string>{};
}

// Every body waits for the stop request: the figure ends before the first launch, and nothing
// launched should still be working while the next run starts.
zizaru::DaemonTasks parked_tasks() {
  zizaru::DaemonTasks t;
  t.feedback_psk = [](zizaru::CoreRef core) { return end_at_once(std::move(core), {}); };
  t.ipc_server = [](zizaru::IpcListenerChoice, zizaru::Router, base::CancellationToken s, fs::path) { return park({}, s); };
  t.relay_client = &park;
  t.notification_engine = &park;
  t.upgrade_check = &park;
  t.scheduled_dispatch = &park;
  t.install_proof_once = [](fs::path) { return end_at_once({}, {}); };
  t.install_proof_poll = [](fs::path, base::CancellationToken s) { return park({}, s); };
  t.log_heartbeat = [](base::CancellationToken s) { return park({}, s); };
  t.confirmation_gc = &park;
  t.mesh_controller = &park;
  t.run_mesh_server = &park_mesh;
  t.p2p_signal_bridge = &end_at_once;
  t.lan_server = &park;
  return t;
}

// A data directory as a daemon leaves it: the auto-passphrase key store, an identity, and 1,000
// paired contacts, each with its pre-shared key and one stored session row.
struct Populated {
  fs::path data_dir;
  std::vector<protocol::MailboxId> peers;
};

asio::awaitable<bool> populate(agent::AgentCore& core, std::vector<protocol::MailboxId>& peers) {
  // Calls are made apart from their co_await, so no temporary spans a suspension.
  auto create = core.identity->create_identity(std::nullopt);
  auto created = co_await std::move(create);
  if (!created) co_return false;
  protocol::MailboxId own{};
  randombytes_buf(own.data(), own.size());
  for (std::size_t i = 0; i < kContacts; ++i) {
    protocol::MailboxId peer{};
    randombytes_buf(peer.data(), peer.size());
    agent::Blob pubkey(32);
    randombytes_buf(pubkey.data(), pubkey.size());
    if (!core.db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, pairing_state, created_at) "
                          "VALUES (?1, ?2, ?3, 'paired', 1)",
                          {"contact-" + std::to_string(i), pubkey, base::hex_encode(peer)})) {
      co_return false;
    }
    std::array<std::uint8_t, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    auto install = core.crypto->install_psk(own, peer, secret);
    auto installed = co_await std::move(install);
    if (!installed) co_return false;
    auto take = core.crypto->session_snapshot(peer);
    auto snapshot = co_await std::move(take);
    if (!snapshot) co_return false;
    auto restore = core.crypto->restore_session(peer, std::move(*snapshot));  // writes the session row
    co_await std::move(restore);
    peers.push_back(peer);
  }
  co_return true;
}

const Populated& populated() {
  static const Populated p = [] {
    Populated out;
    out.data_dir = scratch("startup") / "d";
    if (!zizaru::create_data_dir(out.data_dir)) std::abort();
    auto keystore = zizaru::create_keystore(out.data_dir, false);
    if (!keystore) std::abort();
    auto core = agent::AgentCore::open(out.data_dir / "agent.db", *keystore, false);
    if (!core) std::abort();
    auto filled = [&]() -> asio::awaitable<bool> { co_return co_await populate(**core, out.peers); };
    if (!runtime().block_on(filled())) std::abort();
    return out;
  }();
  return p;
}

void BM_DaemonStartup(benchmark::State& state) {
  const Populated& data = populated();
  InstantClock clock;
  const fs::path boot_id = data.data_dir.parent_path() / "boot_id";
  if (!fs::exists(boot_id)) std::ofstream(boot_id) << "bench-boot\n";
  zizaru::DaemonConfig config;
  config.tasks = std::make_shared<zizaru::DaemonTasks>(parked_tasks());
  config.clock = &clock;
  const std::string home = data.data_dir.parent_path().string();
  config.env = [home](const char* name) -> std::optional<std::string> {
    if (std::strcmp(name, "HOME") == 0) return home;
    return std::nullopt;
  };
  config.data_dir = [d = data.data_dir] { return d; };
  config.boot_id_path = boot_id;
  config.sysctl = [] { return std::optional<std::string>(); };

  // One run from entry to the first launch; its length, or none when the daemon failed.
  const auto start_once = [&]() -> std::optional<double> {
    base::CancellationToken stop;
    Clock::time_point reached;
    config.before_first_launch = [&] {
      reached = Clock::now();
      stop.cancel();
    };
    const std::optional<base::CancellationToken> external = stop;
    auto run = [&]() -> asio::awaitable<bool> {
      auto daemon = zizaru::run_daemon(false, external, config);
      auto done = co_await std::move(daemon);
      co_return done.has_value();
    };
    const Clock::time_point start = Clock::now();
    const bool ok = runtime().block_on(run());
    // The launched tasks let go of the core on their own; give them a moment before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ok) return std::nullopt;
    return std::chrono::duration<double>(reached - start).count();
  };

  // A first run outside the figures, which also shows that every session is recovered; once per
  // process, not once per repetition.
  static bool warmed_up = false;
  if (!std::exchange(warmed_up, true)) {
    base::log::ScopedCapture capture("info");
    if (!start_once()) {
      state.SkipWithError("run_daemon failed");
      return;
    }
    const auto done = capture.events_with_message("session recovery complete");
    const std::string expected = std::to_string(kContacts);
    if (done.size() != 1 || done[0].field("recovered") != expected || done[0].field("total") != expected) {
      state.SkipWithError("the daemon did not recover every session");
      return;
    }
  }
  for (auto _ : state) {
    const auto took = start_once();
    if (!took) {
      state.SkipWithError("run_daemon failed");
      break;
    }
    state.SetIterationTime(*took);
  }
}

void BM_DaemonStartupFloor(benchmark::State& state) {
  const Populated& data = populated();
  for (auto _ : state) {
    std::unique_ptr<agent::AgentCore> core;
    auto run = [&]() -> asio::awaitable<bool> {
      auto keystore = zizaru::create_keystore(data.data_dir, false);
      if (!keystore) co_return false;
      if (!(*keystore)->load_master_key()) co_return false;  // the Argon2id unlock
      agent::SpawnContext spawn;
      spawn.executor = co_await asio::this_coro::executor;
      auto opened = agent::AgentCore::open(data.data_dir / "agent.db", *keystore, false, spawn);
      if (!opened) co_return false;
      core = std::move(opened).value();
      auto load = core->crypto->load_session(data.peers);
      auto loaded = co_await std::move(load);
      co_return loaded.has_value() && *loaded == kContacts;
    };
    const Clock::time_point start = Clock::now();
    const bool ok = runtime().block_on(run());
    const Clock::time_point end = Clock::now();
    if (!ok) {
      state.SkipWithError("floor start-up failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    core.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A core over the populated directory, for the handlers.
const std::shared_ptr<agent::AgentCore>& shared_core_ref() {
  static const std::shared_ptr<agent::AgentCore> core = [] {
    const Populated& data = populated();
    auto keystore = zizaru::create_keystore(data.data_dir, false);
    if (!keystore) std::abort();
    auto opened = agent::AgentCore::open(data.data_dir / "agent.db", *keystore, false);
    if (!opened) std::abort();
    return std::shared_ptr<agent::AgentCore>(std::move(opened).value());
  }();
  return core;
}
agent::AgentCore& shared_core() { return *shared_core_ref(); }

// Every registry with a recorder, every label once; the pipeline histogram and the push routes
// have no recorder yet, so their families render as for a fresh daemon.
void populate_registries() {
  namespace obs = agent::observability;
  for (const auto scope : {obs::RateLimitScope::SendPair, obs::RateLimitScope::ConnectionIp,
                           obs::RateLimitScope::FrameMailbox, obs::RateLimitScope::DisplacementMailbox,
                           obs::RateLimitScope::Unknown}) {
    obs::record_rate_limit_scope(scope);
  }
  for (const auto reason : {agent::OutboundDropReason::kBackpressure, agent::OutboundDropReason::kRequeueTailDrop,
                            agent::OutboundDropReason::kPairingStateDiverged,
                            agent::OutboundDropReason::kPendingFrameExpired}) {
    agent::record_outbound_drop(reason, 3);
  }
  obs::record_dedup_suppression();
  obs::record_delivery_dedup_hit();
  obs::record_r4b_key_collision();
}

// Both sides make a batch of calls per iteration inside one task, so that the hand-over between
// the benchmark thread and the runtime, the same for both, weighs less than the calls themselves.
constexpr int kBatch = 16;

void BM_MetricsHandler(benchmark::State& state) {
  agent::AgentCore& core = shared_core();
  populate_registries();
  ::setenv("TAVREL_METRICS_BEARER", kBearer, 1);
  const std::string authorization = std::string("Bearer ") + kBearer;
  auto batch = [&]() -> asio::awaitable<std::size_t> {
    std::size_t size = 0;
    for (int i = 0; i < kBatch; ++i) {
      auto handle = zizaru::metrics_handler(*core.state, std::string_view(authorization));
      const zizaru::HttpAnswer answer = co_await std::move(handle);
      if (answer.status != 200) co_return 0;
      size = answer.body.size();
    }
    co_return size;
  };
  std::size_t body = 0;
  for (auto _ : state) {
    body = runtime().block_on(batch());
    if (body == 0) {
      state.SkipWithError("/metrics refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["body_bytes"] = static_cast<double>(body);
}

void BM_MetricsHandlerFloor(benchmark::State& state) {
  agent::AgentCore& core = shared_core();
  auto batch = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kBatch; ++i) {
      auto query = core.state->status();
      auto status = co_await std::move(query);
      if (!status) co_return false;
    }
    co_return true;
  };
  for (auto _ : state) {
    if (!runtime().block_on(batch())) {
      state.SkipWithError("status failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// One request on a new connection, read to the end of the reply (or `limit` bytes).
std::size_t round_trip(const fs::path& socket_path, std::size_t limit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string_view request = zizaru::kHealthzRequest;
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::array<char, 512> buf{};
    while (got < limit) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

struct HealthServer {
  fs::path dir;
  base::CancellationToken shutdown;
  base::TaskHandle task;
  std::size_t reply_size = 0;

  HealthServer() : dir(scratch("healthz")) {
    const fs::path socket = dir / "ipc.sock";
    auto router = zizaru::build_router(shared_core_ref(), zizaru::RouterOptions{.data_dir = dir});
    task = runtime().spawn(zizaru::ipc_uds_server_task(socket, std::move(router), shutdown, dir), "ipc_server");
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reply_size = round_trip(socket, 1 << 16);
  }
  ~HealthServer() { shutdown.cancel(); }
};

HealthServer& health_server() {
  static HealthServer server;
  return server;
}

// CPU time of the whole process (client and server threads), for the per-request counter.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_HealthzUds(benchmark::State& state) {
  HealthServer& server = health_server();
  const fs::path socket = server.dir / "ipc.sock";
  if (server.reply_size == 0) state.SkipWithError("no /healthz reply");
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (round_trip(socket, 1 << 16) != server.reply_size) {
      state.SkipWithError("short /healthz reply");
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(server.reply_size);
  state.counters["process_cpu_us"] =
      benchmark::Counter((process_cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(state.iterations()));
}

// The floor's server: accept, read the request head, write `reply`, close. Nothing else.
asio::awaitable<void> bare_session(asio::local::stream_protocol::socket socket,
                                   std::shared_ptr<const std::string> reply) {
  boost::system::error_code ec;
  asio::streambuf head;
  co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
}

asio::awaitable<void> bare_server(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                  std::shared_ptr<const std::string> reply) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), bare_session(std::move(socket), reply), asio::detached);
  }
}

void BM_HealthzUdsFloor(benchmark::State& state) {
  const std::size_t size = health_server().reply_size;
  const fs::path dir = scratch("bare");
  const fs::path socket = dir / "bare.sock";
  auto reply = std::make_shared<const std::string>(size, 'x');
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
      runtime().context(), asio::local::stream_protocol::endpoint(socket.string()));
  asio::co_spawn(runtime().context(), bare_server(acceptor, reply), asio::detached);
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (round_trip(socket, 1 << 16) != size) {
      state.SkipWithError("short bare reply");
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(size);
  state.counters["process_cpu_us"] =
      benchmark::Counter((process_cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(state.iterations()));
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
}

void BM_RecordDrop16(benchmark::State& state) {
  for (auto _ : state) agent::record_outbound_drop(agent::OutboundDropReason::kBackpressure, 1);
}

std::mutex g_floor_mutex;
std::uint64_t g_floor_counter = 0;

void BM_RecordDrop16Floor(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(g_floor_mutex);
    ++g_floor_counter;
  }
  benchmark::DoNotOptimize(g_floor_counter);
}

BENCHMARK(BM_DaemonStartup)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonStartupFloor)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetricsHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsHandlerFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthzUds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthzUdsFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordDrop16)->Threads(16)->UseRealTime();
BENCHMARK(BM_RecordDrop16Floor)->Threads(16)->UseRealTime();

const bench::RatioRegistration kStartup({"BM_DaemonStartup", "BM_DaemonStartupFloor", 1.2});
const bench::RatioRegistration kMetrics({"BM_MetricsHandler", "BM_MetricsHandlerFloor", 1.3});
const bench::RatioRegistration kHealthz({"BM_HealthzUds", "BM_HealthzUdsFloor", 2.0});
const bench::RatioRegistration kDrops({"BM_RecordDrop16", "BM_RecordDrop16Floor", 2.0});

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // On a shared machine a burst of load (or a slow Argon2id pass) would otherwise decide a ratio:
  // every ratio is taken between medians of five repetitions, run in random order among each other.
  const int status = tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string prefix = "tavrel-daemon-bench-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path(), ec);
  }
  // The servers' tasks and the cores they share are still alive on the runtime; ending here skips
  // tearing them down in static-destructor order, which nothing measured depends on.
  std::fflush(stdout);
  std::_Exit(status);
}
