// The local mesh against floors built from what it cannot avoid, each pair measured in the same
// run, agents on agent.db files in a tmpfs folder with the master key held in memory:
//   MeshPublish         MeshTransport::publish of a 1 KiB text envelope to agent B's in-process
//                       serve_local_mesh, through B's inbound pipeline to the answer byte
//                       vs B's handle_incoming on an envelope of the same kind, called directly on
//                          the blocking pool, plus one bare Asio Unix-socket connect, write of the
//                          same bytes and one-byte read
//   RegistryLookupWarm  FsRegistry::lookup answered from a warm cache of 8 peers
//                       vs copying an unordered_map of the same 8 entries and one find
//   RateCheck           MeshRateLimiter::check of a tracked credential
//                       vs two std::mutex locks and two unordered_map finds
// Envelopes are sealed by A outside the timed region, in batches, in the order B opens them.
// Medians of five interleaved repetitions; exits 1 when a ratio misses its target.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/local_mesh/client.hpp"
#include "agent/local_mesh/mesh_transport.hpp"
#include "agent/local_mesh/peer_auth.hpp"
#include "agent/local_mesh/presence_record.hpp"
#include "agent/local_mesh/rate_limit.hpp"
#include "agent/local_mesh/registry.hpp"
#include "base/alloc/process_allocator.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "zizaru/daemon/mesh_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavrel;
using test::block_on;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr std::size_t kEnvelopeText = 1024;
// Pausing and resuming the benchmark's timer has a cost of its own, so one pause pays for 64
// envelopes instead of one.
constexpr std::size_t kSealBatch = 64;
// A credential may open 100 connections a minute; the manual clock moves a minute on after fewer.
constexpr std::int64_t kConnectionsPerMinute = 90;

// The pid keeps two concurrent runs apart, and whatever an earlier process of the same pid left
// there is deleted first. Within one process a name must not be reused while its folder is in use,
// since the second call would empty it.
fs::path scratch(const std::string& name) {
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("tavrel-local-mesh-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Each call returns a separate store around the same constant key, so A and B share no object but
// hold equal master keys.
std::shared_ptr<agent::KeyStore> fixed_keys() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
}

// One agent with its own database folder. It borrows the clock and the runtime, which must both
// outlive it: the core is handed the clock's address, and every call here is driven to its end on
// that runtime.
struct MeshBenchAgent {
  MeshBenchAgent(const std::string& name, base::ManualClock& clock, base::Runtime& runtime) : runtime(runtime) {
    dir = scratch(name);
    core = agent::AgentCore::open(dir / "agent.db", fixed_keys(), false, {std::nullopt, &clock}).value();
    // The identity has to exist before mailbox() or public_key() is called, as both read its row.
    if (!block_on(runtime, core->identity->create_identity(std::nullopt))) std::abort();
  }
  ~MeshBenchAgent() {
    // The core is let go before its folder is deleted, so the database is not removed from under
    // this reference to it.
    core.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  agent::IdentityRow identity() { return block_on(runtime, core->identity->get_identity()).value(); }
  // The row holds the mailbox id as hex text: 64 digits become the 32 bytes that envelopes and
  // registries use.
  protocol::MailboxId mailbox() { return base::hex_decode_array<32>(identity().mailbox_id).value(); }
  protocol::PublicKey public_key() {
    const auto row = identity();
    protocol::PublicKey out{};
    std::copy(row.pubkey.begin(), row.pubkey.end(), out.begin());
    return out;
  }

  base::Runtime& runtime;
  fs::path dir;
  std::shared_ptr<agent::AgentCore> core;
};

// Two paired agents; A seals text envelopes for B on demand, in order.
struct MeshBenchPair {
  // Pairs both ways: each side is given the other's public key and the same random secret. A needs
  // its half to seal for B, and B needs its half to open what A sealed. b_mailbox can be read in
  // the initializer list because B's identity was created in B's constructor.
  explicit MeshBenchPair(const std::string& name)
      : a(name + "-a", clock, runtime), b(name + "-b", clock, runtime), b_mailbox(b.mailbox()) {
    std::array<std::uint8_t, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    auto ab = block_on(runtime, a.core->accept_pairing->accept_pairing(b.public_key(), secret, std::string("B"),
                                                                     std::nullopt, "pairing_code", std::nullopt));
    auto ba = block_on(runtime, b.core->accept_pairing->accept_pairing(a.public_key(), secret, std::string("A"),
                                                                     std::nullopt, "pairing_code", std::nullopt));
    if (!ab || !ba) std::abort();
  }
  // The next envelope; a new batch is sealed outside the timed region when the last is used up.
  protocol::Envelope next(benchmark::State& state) {
    // Calls 1, 65, 129 and so on find the queue empty and seal 64 more. Push at the back and pop
    // at the front hand envelopes out in sealing order; those left at the end of a run are dropped
    // with the pair.
    if (sealed.empty()) {
      state.PauseTiming();
      protocol::PlaintextPayload payload;
      payload.content_type = protocol::ContentKind::Text;
      payload.body.assign(kEnvelopeText, 'm');
      for (std::size_t i = 0; i < kSealBatch; ++i) {
        sealed.push_back(block_on(runtime, a.core->crypto->encrypt(b_mailbox, payload)).value());
      }
      state.ResumeTiming();
    }
    protocol::Envelope envelope = std::move(sealed.front());
    sealed.pop_front();
    return envelope;
  }

  // Declaration order matters here: the clock and the runtime are built before the agents that
  // borrow them and destroyed after them.
  base::ManualClock clock;
  base::Runtime runtime{2};
  MeshBenchAgent a;
  MeshBenchAgent b;
  protocol::MailboxId b_mailbox;
  std::deque<protocol::Envelope> sealed;
};

// Names B's socket for B's mailbox: one process never sees presence files of its own pid.
class MeshBenchRegistry final : public agent::PeerRegistry {
 public:
  MeshBenchRegistry(protocol::MailboxId id, std::string path) : id_(id), path_(std::move(path)) {}
  bool contains(const protocol::MailboxId& id) const override { return id == id_; }
  std::optional<std::string> lookup(const protocol::MailboxId& id) const override {
    if (id != id_) return std::nullopt;
    return path_;
  }
  std::size_t peer_count() const override { return 1; }
  // Accepts and records nothing: the one path this registry knows was fixed at construction.
  agent::Result<void> publish_self(std::span<const std::uint8_t>, const protocol::MailboxId&,
                                   const std::string&) override {
    return {};
  }

 private:
  protocol::MailboxId id_;
  std::string path_;
};

void MeshPublish(benchmark::State& state) {
  MeshBenchPair pair("publish");
  // The server's registry gets an environment of its own that names a folder inside B's scratch
  // folder, so the run stays out of the user's runtime folder and its files go when B's folder
  // does.
  const fs::path registry_root = pair.b.dir / "run";
  zizaru::MeshServerSetup setup = zizaru::default_mesh_server_setup(pair.clock);
  setup.registry.env = test::env_of({{"XDG_RUNTIME_DIR", registry_root.string()}});
  base::CancellationToken stop;
  pair.b.core->local_mesh->set_enabled(true);
  auto server =
      asio::co_spawn(pair.runtime.context(), zizaru::serve_local_mesh(pair.b.core, stop, setup), asio::use_future);
  while (!pair.b.core->local_mesh->mesh_route()) std::this_thread::yield();
  // Built by hand to match where B's server listens: under process id 4711 it would be
  // mesh/4711.sock in B's folder.
  const std::string socket = (pair.b.dir / "mesh" / (std::to_string(::getpid()) + ".sock")).string();
  agent::MeshTransport transport(std::make_shared<MeshBenchRegistry>(pair.b_mailbox, socket), pair.clock);
  std::int64_t connections = 0;
  for (auto _ : state) {
    const protocol::Envelope envelope = pair.next(state);
    auto outcome = block_on(pair.runtime, transport.publish(envelope));
    // Any outcome but delivery ends the row, since its time would not be that of a full publish.
    // The break still leads to the shutdown below.
    if (!std::holds_alternative<agent::publish_outcome::Delivered>(outcome)) {
      state.SkipWithError("not delivered");
      break;
    }
    // After publishes 90, 180, 270 and so on the shared clock jumps 60 s, so no minute on it sees
    // more than 90 connections, under the limit of 100. Without the jump the clock would stand
    // still and the limit would be reached.
    if (++connections % kConnectionsPerMinute == 0) {
      state.PauseTiming();
      pair.clock.advance(std::chrono::seconds(60));
      state.ResumeTiming();
    }
  }
  // The server runs on the pair's runtime and on B's core, so it must have finished before the
  // pair is destroyed at the end of this function.
  stop.cancel();
  server.wait();
}

// One connect, write of `bytes` and one-byte read against a server that reads the frame and answers.
asio::awaitable<void> bare_exchange(std::string path, const std::vector<std::uint8_t>& bytes) {
  // `bytes` is a reference, so the caller must keep the frame alive until this coroutine ends;
  // block_on does that. A failed step throws, and the socket closes with the coroutine.
  UnixSocket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  std::uint8_t answer = 0;
  co_await asio::async_read(socket, asio::buffer(&answer, 1), asio::use_awaitable);
}

// The four-byte prefix gives the body's length, and the answer goes out only after the whole body
// is read, so the client's one-byte read also waits for the frame to be taken in. The coroutine
// owns its socket and closes it on return.
asio::awaitable<void> bare_answer(UnixSocket socket) {
  std::array<std::uint8_t, 4> prefix{};
  co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
  std::vector<std::uint8_t> body(agent::mesh_frame_length(prefix));
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  const std::uint8_t ack = 0x01;
  co_await asio::async_write(socket, asio::buffer(&ack, 1), asio::use_awaitable);
}

asio::awaitable<void> bare_server(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    // as_tuple turns a failed accept into an error code, so closing the acceptor ends this loop
    // quietly instead of throwing.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), bare_answer(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> handle_on_pool(agent::AgentCore& core, protocol::Envelope envelope) {
  auto handled = co_await base::run_on_pool(core.handle_incoming->handle_incoming(std::move(envelope)));
  // A refused envelope is raised as an exception, so it is not passed over as a normal iteration.
  if (!handled) throw std::runtime_error(handled.error().display());
}

void MeshPublishFloor(benchmark::State& state) {
  MeshBenchPair pair("publish-floor");
  const std::string path = (pair.b.dir / "bare.sock").string();
  asio::local::stream_protocol::acceptor acceptor(pair.runtime.context(), asio::local::stream_protocol::endpoint(path));
  asio::co_spawn(pair.runtime.context(), bare_server(acceptor), asio::detached);
  for (auto _ : state) {
    protocol::Envelope envelope = pair.next(state);
    // The frame is made before the envelope is moved into handle_on_pool, which leaves nothing to
    // encode. Encoding and framing are inside the timed region.
    const auto encoded = protocol::encode_envelope(envelope).value();
    const auto prefix = agent::mesh_frame_prefix(static_cast<std::uint32_t>(encoded.size()));
    // Sized once and filled in place: growing a 4-byte vector by insert draws a false -Warray-bounds
    // from g++ 12 at -O3.
    std::vector<std::uint8_t> frame(prefix.size() + encoded.size());
    // The inner copy writes the prefix and returns the position after it, where the outer copy
    // puts the envelope: with a 4-byte prefix, the envelope starts at index 4.
    std::copy(encoded.begin(), encoded.end(), std::copy(prefix.begin(), prefix.end(), frame.begin()));
    // The two halves run one after the other, so the floor is their sum. B's pipeline is called
    // directly here, and the clock is never moved on.
    pair.runtime.block_on(handle_on_pool(*pair.b.core, std::move(envelope)));
    pair.runtime.block_on(bare_exchange(path, frame));
  }
  // Closing completes the pending accept with an error and so ends bare_server, which refers to
  // this local acceptor. The lambda holds the capture and lives until the full expression ends,
  // which is after block_on returns.
  pair.runtime.block_on([&acceptor]() -> asio::awaitable<void> {
    acceptor.close();
    co_return;
  }());
}

// Eight live peers, their files locked by a child until the first scan has warmed the cache; the
// manual clock never lets the cache expire.
struct WarmRegistry {
  WarmRegistry() : dir(scratch("registry")) {
    agent::FsRegistrySetup setup;
    setup.env = test::env_of({{"XDG_RUNTIME_DIR", dir.string()}});
    setup.uid = static_cast<std::uint32_t>(::getuid());
    setup.clock = &clock;
    registry = agent::FsRegistry::create(setup).value();
    std::vector<fs::path> files;
    for (std::uint8_t i = 0; i < 8; ++i) {
      protocol::MailboxId id{};
      // Peer 3's id is 32 bytes of 0x03. The same id and socket path go into the presence file and
      // into floor_map, so both rows look up equal data.
      id.fill(i);
      ids.push_back(id);
      files.push_back(registry->dir() / ("peer" + std::to_string(i) + ".presence"));
      // The temporary stream is flushed and closed at the end of the statement, so each file is
      // complete before the fork.
      std::ofstream(files.back()) << agent::write_presence_record(
          {base::hex_encode(id), "/run/peer" + std::to_string(i) + ".sock", 1, 0, "mesh_v1"});
      floor_map.emplace(id, "/run/peer" + std::to_string(i) + ".sock");
    }
    // `ready` carries the child's word that all locks are held; `hold` keeps the child alive until
    // the parent closes its end.
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
    // POSIX record locks never conflict within the process that holds them, so another process has
    // to hold these for the parent to see them as taken.
    const pid_t child = ::fork();
    if (child == 0) {
      for (const fs::path& file : files) {
        // The descriptors are deliberately left open: closing one would drop the lock on its file.
        // With start and length zero, each lock covers the whole file.
        const int fd = ::open(file.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_SETLK fails at once instead of waiting. _exit skips the exit handlers and stdio
        // buffers the child inherited from the parent.
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
      }
      ::close(ready[0]);
      ::close(hold[1]);
      (void)::write(ready[1], "y", 1);
      // Blocks until the parent closes hold[1]. The child closed its own copy above, as otherwise
      // this read would never see the end of the pipe.
      char byte = 0;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    // If the child exits early, or the fork failed, no writer is left and the read returns 0
    // instead of hanging.
    if (::read(ready[0], &byte, 1) != 1) {
      std::fprintf(stderr, "WarmRegistry: the lock holder failed\n");
      std::abort();
    }
    // This first scan must run while the child still holds the locks; the child is released right
    // after it, and later lookups rely on the cache.
    const std::size_t peers = registry->peer_count();
    ::close(hold[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    if (peers != 8) {
      std::fprintf(stderr, "WarmRegistry: %zu peers seen, 8 expected\n", peers);
      std::abort();
    }
  }
  ~WarmRegistry() {
    registry.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Hashes the leading bytes of the id, which differ between these eight peers; memcpy avoids an
  // unaligned read.
  struct IdHash {
    std::size_t operator()(const protocol::MailboxId& id) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, id.data(), sizeof h);
      return h;
    }
  };
  base::ManualClock clock;
  fs::path dir;
  std::shared_ptr<agent::FsRegistry> registry;
  std::vector<protocol::MailboxId> ids;
  std::unordered_map<protocol::MailboxId, std::string, IdHash> floor_map;
};

void RegistryLookupWarm(benchmark::State& state) {
  WarmRegistry warm;
  std::size_t i = 0;
  for (auto _ : state) {
    // The index goes round 0 to 7, so each lookup asks for a peer that is present.
    auto path = warm.registry->lookup(warm.ids[i++ % warm.ids.size()]);
    benchmark::DoNotOptimize(path);
  }
}

void RegistryLookupWarmFloor(benchmark::State& state) {
  WarmRegistry warm;
  std::size_t i = 0;
  for (auto _ : state) {
    // The map is copied anew in each iteration, which is the cost being measured. As the copy is
    // private, the path can be moved out of it without a second string copy.
    auto copy = warm.floor_map;
    const auto found = copy.find(warm.ids[i++ % warm.ids.size()]);
    std::optional<std::string> path;
    if (found != copy.end()) path = std::move(found->second);
    benchmark::DoNotOptimize(path);
  }
}

void RateCheck(benchmark::State& state) {
  agent::MeshRateLimiter limiter;
  const auto key = agent::peer_credential_key(4711, 1000);
  // Makes the limiter track the credential before timing starts, so the loop does not include a
  // first insertion.
  limiter.check(key, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(limiter.check(key, 1000));
}

void RateCheckFloor(benchmark::State& state) {
  struct KeyHash {
    std::size_t operator()(const agent::PeerCredentialKey& key) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };
  std::mutex uid_mutex;
  std::mutex key_mutex;
  std::unordered_map<std::uint32_t, agent::RateBucket> uids{{1000, {}}};
  std::unordered_map<agent::PeerCredentialKey, agent::RateBucket, KeyHash> keys;
  const auto key = agent::peer_credential_key(4711, 1000);
  keys.emplace(key, agent::RateBucket{});
  for (auto _ : state) {
    // Both locks are held across both finds and released at the end of each iteration. One thread
    // takes them, so they are never contended.
    std::lock_guard uid_lock(uid_mutex);
    std::lock_guard key_lock(key_mutex);
    benchmark::DoNotOptimize(uids.find(1000));
    benchmark::DoNotOptimize(keys.find(key));
  }
}

// The bench thread mostly waits while the runtime does the work, so its CPU time would miss most
// of the cost; wall time is used for this pair.
BENCHMARK(MeshPublish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(MeshPublishFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RegistryLookupWarm);
BENCHMARK(RegistryLookupWarmFloor);
BENCHMARK(RateCheck);
BENCHMARK(RateCheckFloor);

// Subject, floor and highest allowed ratio: with a floor median of 100 µs, MeshPublish may take up
// to 130 µs. The names must match the functions registered above.
const bench::RatioRegistration kPublishRatio{{"MeshPublish", "MeshPublishFloor", 1.3}};
const bench::RatioRegistration kLookupRatio{{"RegistryLookupWarm", "RegistryLookupWarmFloor", 2.0}};
const bench::RatioRegistration kRateRatio{{"RateCheck", "RateCheckFloor", 2.0}};

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  // libsodium must be initialized before the pairs draw their random secrets. It returns 1 when
  // already initialized, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
