/*
 * Serves the local mesh over a Unix socket for as long as the mesh flag is on. serve_local_mesh is
 * the outer loop: it parks while the flag is off, otherwise binds the socket, publishes this
 * process in the registry, fills the controller's two slots, accepts until the flag drops or
 * shutdown fires, and tears down again. Each accepted connection becomes its own task that checks
 * the peer, reads one length-prefixed envelope, runs it through the core's inbound handler and
 * answers with a single ACK or NACK byte. Flag changes are followed through the controller's
 * change count, which has to be read before the flag itself.
 */
#include "zizaru/daemon/mesh_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "agent/local_mesh/client.hpp"
#include "agent/local_mesh/peer_auth.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "zizaru/daemon/mesh_server_config.hpp"

namespace tavrel::zizaru {
namespace {

using namespace asio::experimental::awaitable_operators;
using UnixSocket = asio::local::stream_protocol::socket;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using Step = base::Expected<void, std::string>;
constexpr std::string_view kMeshServerTarget = "tavrel_zizaru::mesh_server";
// Completions come back as a tuple with the error code instead of throwing, which lets the helpers
// below turn I/O failures into Expected values.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t kAck = static_cast<std::uint8_t>(agent::MeshAck::kAck);
constexpr std::uint8_t kNack = static_cast<std::uint8_t>(agent::MeshAck::kNack);

std::string errno_text() { return std::strerror(errno); }

// Gives a peer that closes early the same text as the short-read check in read_exactly.
std::string io_error_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("early eof") : ec.message();
}

// async_read completes only with a full buffer or an error, so the count check merely backs up the
// error check. `into` is borrowed and must stay valid until the read ends.
asio::awaitable<Step> read_exactly(UnixSocket& stream, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(into.data(), into.size()), kAsTuple);
  if (ec) co_return base::unexpected(io_error_text(ec));
  if (n != into.size()) co_return base::unexpected(std::string("early eof"));
  co_return Step{};
}

// The frame's envelope bytes; the size is judged before the body buffer exists.
asio::awaitable<base::Expected<std::vector<std::uint8_t>, std::string>> read_frame(UnixSocket& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = co_await read_exactly(stream, prefix); !read) co_return base::unexpected(std::move(read).error());
  const std::uint32_t length = agent::mesh_frame_length(prefix);
  // Zero is refused and a length equal to the maximum is accepted, as the half-open interval in
  // the message says. The caller closes such a connection without a NACK.
  if (length == 0 || length > agent::MAX_MESH_ENVELOPE_BYTES) {
    co_return base::unexpected(
        fmt::format("mesh peer announced envelope size {} outside (0, {}]", length, agent::MAX_MESH_ENVELOPE_BYTES));
  }
  std::vector<std::uint8_t> body(length);
  if (auto read = co_await read_exactly(stream, body); !read) co_return base::unexpected(std::move(read).error());
  co_return body;
}

// `byte` is a by-value parameter, so it lives in the coroutine frame and its address stays valid
// while the write is pending.
asio::awaitable<Step> write_byte(UnixSocket& stream, std::uint8_t byte) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), kAsTuple);
  if (ec) co_return base::unexpected(ec.message());
  if (n != 1) co_return base::unexpected(std::string("write zero"));
  co_return Step{};
}


// Borrows the core; handle_mesh_connection holds a share and waits for this to finish. The
// handler's error is reduced to its display text, which ends up in the log and never reaches the
// peer.
asio::awaitable<Step> run_inbound(agent::AgentCore& core, protocol::Envelope envelope) {
  const asio::any_io_executor connection = co_await asio::this_coro::executor;
  auto handled = co_await core.handle_incoming->handle_incoming(std::move(envelope), connection);
  if (handled) co_return Step{};
  co_return base::unexpected(handled.error().display());
}

// Catches what is left to report at DEBUG. Refusals that handle_mesh_connection has already logged
// as warnings come back as success, so they are not logged twice.
asio::awaitable<void> connection_task(UnixSocket stream, std::shared_ptr<agent::AgentCore> core,
                                      std::uint32_t expected_uid, base::Clock& clock) {
  auto handled = co_await handle_mesh_connection(std::move(stream), std::move(core), expected_uid, clock);
  if (!handled)
    base::log::debug(kMeshServerTarget, "LAM mesh server: peer connection error", {{"error", handled.error()}});
}

// With the database at /d/agent.db and process id 4321 the path is /d/mesh/4321.sock. The process
// id keeps daemons that share a data directory from using the same socket name.
std::filesystem::path socket_path_of(const agent::AgentCore& core) {
  const std::filesystem::path data_dir = agent::parent_dir_or_dot(core.db->path());
  return data_dir / "mesh" / fmt::format("{}.sock", ::getpid());
}

// Each step runs only while `ec` is clear, so the message carries the first failure. bind creates
// the socket file and fails if the path exists, which is why the caller removes any leftover
// beforehand.
base::Expected<std::unique_ptr<UnixAcceptor>, std::string> bind_listener(const asio::any_io_executor& executor,
                                                                        const std::filesystem::path& socket_path) {
  auto listener = std::make_unique<UnixAcceptor>(executor);
  boost::system::error_code ec;
  listener->open(asio::local::stream_protocol(), ec);
  if (!ec) listener->bind(asio::local::stream_protocol::endpoint(socket_path.string()), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::unexpected(fmt::format("UnixListener::bind {} failed: {}", socket_path.string(), ec.message()));
  return listener;
}

// Empties the controller's slots before the socket goes, so that no new sender picks up a route to
// a vanishing path. An unlink error is ignored. Connection tasks already spawned are not stopped
// here; they hold their own core share and stream.
void teardown(agent::LocalMeshController& controller, MeshBinding& binding) {
  controller.install_mesh_route(nullptr);
  controller.install_registry(nullptr);
  std::error_code ignored;
  std::filesystem::remove(binding.socket_path, ignored);
  base::log::debug(kMeshServerTarget, "LAM mesh server: teardown complete (handles uninstalled + socket unlinked)",
                   {{"socket", binding.socket_path.string()}});
  binding.listener->close();
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace mesh_server_detail {

// Tells serve_local_mesh what to do after teardown: kFlagOff goes round the loop to park again,
// kCancelled ends the task.
enum class ServeEnd { kFlagOff, kCancelled };

}  // namespace mesh_server_detail

namespace {

using mesh_server_detail::ServeEnd;

// Accepts for as long as it is not cancelled, each connection a task of its own on a strand.
asio::awaitable<void> accept_connections(UnixAcceptor& listener, std::shared_ptr<agent::AgentCore> core,
                                         const MeshServerSetup& setup) {
  for (;;) {
    auto [ec, stream] = co_await listener.async_accept(kAsTuple);
    // Must come before the error check: a cancelled accept also reports an error, and the loop
    // would log it and try to accept again instead of ending.
    if (base::was_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (ec) {
      base::log::warn(kMeshServerTarget, "LAM mesh server: accept failed; continuing", {{"error", ec.message()}});
      continue;
    }
    // A strand per connection lets connections proceed independently while the handlers of any one
    // never run at the same time. The task receives the clock by reference and can outlast this
    // serving period, so the clock must outlive both.
    const auto strand = asio::make_strand(listener.get_executor());
    (void)base::spawn_task(strand, connection_task(std::move(stream), core, setup.expected_uid, *setup.clock),
                           "mesh_connection");
  }
}

// Ends serving when the flag goes off or `shutdown` fires. `seen` is the change count read before
// the flag that let the server bind.
asio::awaitable<ServeEnd> serving_until_off(agent::LocalMeshController& controller, const base::CancellationToken& shutdown,
                                            const MeshServerSetup& setup, std::uint64_t seen) {
  for (;;) {
    auto woke = co_await (shutdown.cancelled() || controller.wait_changed(seen));
    if (woke.index() == 0) {
      base::log::debug(kMeshServerTarget, "LAM mesh server: cancellation received; tearing down");
      co_return ServeEnd::kCancelled;
    }
    // Same order as in serve_local_mesh. If the count goes from 4 to 5 and the flag flips again
    // after it is read here, the count becomes 6 and the next wait on 5 returns at once.
    seen = controller.changes();
    const bool enabled = controller.is_enabled();
    if (setup.after_flag_read) setup.after_flag_read();
    // A change that leaves the flag on, such as off and on again before this read, does not
    // interrupt serving.
    if (enabled) continue;
    base::log::info(kMeshServerTarget, "LAM mesh server: local_mesh_enabled flipped off; tearing down accept loop");
    co_return ServeEnd::kFlagOff;
  }
}

// One race for the whole serving period, not one per connection: accepting goes on until the
// flag or the shutdown ends it.
asio::awaitable<ServeEnd> accept_loop(UnixAcceptor& listener, std::shared_ptr<agent::AgentCore> core,
                                      const base::CancellationToken& shutdown, const MeshServerSetup& setup,
                                      std::uint64_t seen) {
  agent::LocalMeshController& controller = *core->local_mesh;
  // The || operator cancels the losing branch and waits for it to finish, so neither branch still
  // uses the listener or `setup` once this returns. The strand keeps the two branches from running
  // concurrently.
  auto ended = co_await base::on_strand(serving_until_off(controller, shutdown, setup, seen) ||
                                        accept_connections(listener, core, setup));
  // Accepting ends only when cancelled, which only the other branch's end does.
  co_return std::get<0>(ended);
}

}  // namespace

// Peers are expected to run under this process's effective user id. The registry and the server
// are given the same clock.
MeshServerSetup default_mesh_server_setup(base::Clock& clock) {
  MeshServerSetup setup;
  setup.registry.clock = &clock;
  setup.clock = &clock;
  setup.expected_uid = static_cast<std::uint32_t>(::geteuid());
  return setup;
}

base::Expected<void, std::string> ensure_mesh_dir(const std::filesystem::path& socket_path) {
  const std::filesystem::path dir = socket_path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode is replaced on every call, so an existing directory with mode 0755 is narrowed to
  // 0700. Parents created on the way keep their default mode.
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return base::unexpected(fmt::format("ensure_mesh_dir {} failed: {}", dir.string(), ec.message()));
  return {};
}

// The order matters: the socket listens before its path is published, so a peer that finds the
// entry can connect, and the controller's slots are filled last, so every error return leaves them
// untouched. On such a return the local binding is destroyed, which closes the listener.
asio::awaitable<base::Expected<MeshBinding, std::string>> bind_and_install(agent::AgentCore& core,
                                                                           const MeshServerSetup& setup) {
  MeshBinding binding;
  binding.socket_path = socket_path_of(core);
  if (auto made = ensure_mesh_dir(binding.socket_path); !made) co_return base::unexpected(std::move(made).error());
  std::error_code ignored;
  // A socket file left under the same process id would make bind fail with an address-in-use
  // error. Failure to remove it is ignored here because bind then reports the problem.
  std::filesystem::remove(binding.socket_path, ignored);
  auto listener = bind_listener(co_await asio::this_coro::executor, binding.socket_path);
  if (!listener) co_return base::unexpected(std::move(listener).error());
  binding.listener = std::move(*listener);
  // Only a warning, since ensure_mesh_dir has already limited the directory to its owner.
  if (::chmod(binding.socket_path.c_str(), 0600) != 0) {
    base::log::warn(kMeshServerTarget,
                    "LAM mesh server: set_permissions 0600 failed (defense-in-depth — UDS still bound but operator "
                    "should investigate)",
                    {{"socket", binding.socket_path.string()}, {"error", errno_text()}});
  }
  const std::filesystem::path registry_dir = agent::mesh_registry_dir(setup.registry.env, setup.registry.uid);
  auto registry = agent::FsRegistry::create(setup.registry);
  if (!registry) {
    co_return base::unexpected(
        fmt::format("FsRegistry::new {} failed: {}", registry_dir.string(), registry.error().display()));
  }
  binding.registry = std::move(*registry);
  auto identity = co_await core.identity->get_identity();
  if (!identity) co_return base::unexpected(identity.error().display());
  auto mailbox = base::hex_decode(identity->mailbox_id);
  if (!mailbox) co_return base::unexpected(fmt::format("mailbox_id hex decode: {}", mailbox.error().message()));
  // The copy below writes as many bytes as were decoded into a fixed-size array, so the length has
  // to be settled first. A valid id is 64 hex digits, giving 32 bytes.
  if (mailbox->size() != 32) {
    co_return base::unexpected(fmt::format("mailbox_id has unexpected length {} (want 32)", mailbox->size()));
  }
  agent::MeshMailboxId mailbox_id{};
  std::copy(mailbox->begin(), mailbox->end(), mailbox_id.begin());
  if (auto published = binding.registry->publish_self(identity->pubkey, mailbox_id, binding.socket_path.string());
      !published) {
    co_return base::unexpected(fmt::format("FsRegistry::publish_self failed: {}", published.error().display()));
  }
  // The transport looks peers up in the same registry object that goes into the controller's slot.
  binding.transport = std::make_shared<agent::MeshTransport>(binding.registry, *setup.clock);
  core.local_mesh->install_registry(binding.registry);
  core.local_mesh->install_mesh_route(binding.transport);
  base::log::info(kMeshServerTarget,
                  "LAM mesh server: bound + installed FsRegistry + MeshTransport (W21.16.2c, W79 Path A)",
                  {{"socket", binding.socket_path.string()}, {"registry_dir", binding.registry->dir().string()}});
  co_return binding;
}

// Checks run from cheap to costly: user id, kernel credentials, rate limit, and only then the
// read, decode and handling. A user id mismatch, a timeout or a failed read closes the connection
// without an answer; the later refusals and the credential and rate-limit ones send a NACK. The
// by-value stream closes when the frame is destroyed.
asio::awaitable<base::Expected<void, std::string>> handle_mesh_connection(UnixSocket stream,
                                                                          std::shared_ptr<agent::AgentCore> core,
                                                                          std::uint32_t expected_uid,
                                                                          base::Clock& clock) {
  const int fd = stream.native_handle();
  if (auto same_user = agent::check_peer_uid(fd, expected_uid); !same_user) {
    co_return base::unexpected(std::move(same_user).error());
  }
  auto credentials = agent::peer_credential_key_and_uid(fd);
  if (!credentials) {
    base::log::warn(kMeshServerTarget,
                    "LAM mesh server: peer_credential_key_and_uid failed; refusing connection (defense-in-depth)",
                    {{"error", credentials.error()}});
    (void)co_await write_byte(stream, kNack);
    co_return Step{};
  }
  const auto& [key, peer_uid] = *credentials;
  // Asked before any byte is read, so a refused connection costs neither a body buffer nor a
  // decode.
  if (!core->mesh_rate_limiter->check(key, peer_uid)) {
    // Logs just the first 8 key bytes, 16 hex digits, enough to tell peers apart.
    base::log::warn(kMeshServerTarget,
                    "LAM mesh server: rate limit exhausted (per-credential or per-UID-ceiling — both checked, both "
                    "kernel-authenticated via SO_PEERCRED); NACK'ing envelope (ADR-054 §Threat Model inbound flood "
                    "guard, W180 rotation-attack ceiling)",
                    {{"peer_key_prefix", base::hex_encode(std::span(key).first(8))}, {"peer_uid", peer_uid}});
    (void)co_await write_byte(stream, kNack);
    co_return Step{};
  }

  // A peer that stalls costs one connection for at most the limit; the inbound pipeline after the
  // read is not cut. The answer needs no timer: one byte into an empty socket buffer, the first
  // and only thing this side ever writes, never waits.
  const base::SteadyTime started = clock.steady_now();
  // One absolute deadline covers prefix and body together, so a peer sending byte by byte cannot
  // stretch it. Index 0 is the timer.
  auto raced = co_await base::on_strand(clock.sleep_until(started + kMeshPeerIoLimit) || read_frame(stream));
  if (raced.index() == 0) co_return base::unexpected(std::string("mesh peer read timed out"));
  auto frame = std::get<1>(std::move(raced));
  if (!frame) co_return base::unexpected(std::move(frame).error());

  auto envelope = protocol::decode_envelope(*frame);
  if (!envelope) {
    (void)co_await write_byte(stream, kNack);
    co_return base::unexpected(fmt::format("mesh envelope decode failed: {}", envelope.error().message));
  }
  // Moves the handling off this connection's strand and onto the pool. Passing `*core` by
  // reference holds because this frame waits for the result with its share intact.
  auto inbound = base::run_on_pool(run_inbound(*core, std::move(*envelope)));
  const Step handled = co_await std::move(inbound);
  if (!handled) {
    base::log::warn(kMeshServerTarget, "LAM mesh server: handle_incoming returned error; NACK'ing peer",
                    {{"error", handled.error()}});
  }
  // A handler error has been logged by now, so the connection still counts as completed once the
  // NACK is written; only a failed write is returned.
  auto answered = co_await write_byte(stream, handled ? kAck : kNack);
  if (!answered) co_return answered;
  co_return Step{};
}

// Each pass of the loop starts from a clean state, with no listener and empty slots, and rereads
// the flag. `controller` refers into the core, which the `core` parameter keeps alive.
asio::awaitable<void> serve_local_mesh(std::shared_ptr<agent::AgentCore> core, base::CancellationToken shutdown,
                                       MeshServerSetup setup) {
  agent::LocalMeshController& controller = *core->local_mesh;
  for (;;) {
    // The count is read before the flag, so a flip signalled in between still wakes the wait.
    const std::uint64_t seen = controller.changes();
    const bool enabled = controller.is_enabled();
    if (setup.after_flag_read) setup.after_flag_read();
    if (!enabled) {
      base::log::debug(kMeshServerTarget,
                       "LAM mesh server: local_mesh_enabled=false; parking until operator flips on or cancel");
      // The index follows operand order, so shutdown is 1 here, 2 in the backoff race below and 0
      // in serving_until_off. Reordering operands means changing the test after them.
      auto woke = co_await base::on_strand(controller.wait_changed(seen) || shutdown.cancelled());
      if (woke.index() == 1) co_return;
      continue;
    }
    auto binding = co_await bind_and_install(*core, setup);
    if (!binding) {
      base::log::warn(kMeshServerTarget,
                      "LAM mesh server: bind/install failed; will retry on next flag transition or after 5s backoff",
                      {{"error", binding.error()}});
      // `seen` still dates from before the flag read, so a flip made while binding was under way
      // ends the backoff at once.
      auto woke = co_await base::on_strand(setup.clock->sleep_for(kMeshBindBackoff) || controller.wait_changed(seen) ||
                                           shutdown.cancelled());
      if (woke.index() == 2) co_return;
      continue;
    }
    // The controller's slots and the transport hold the registry from here on.
    binding->registry.reset();
    // If the binding kept its shares, registry and transport would outlive the emptying of the
    // slots in teardown.
    binding->transport.reset();
    const ServeEnd end = co_await accept_loop(*binding->listener, core, shutdown, setup, seen);
    // Runs for both endings before the cancel test, so the socket is also removed on shutdown, and
    // a flag turned back on meets empty slots.
    teardown(controller, *binding);
    if (end == ServeEnd::kCancelled) co_return;
  }
}

asio::awaitable<base::Expected<void, std::string>> run_mesh_server(std::shared_ptr<agent::AgentCore> core,
                                                                   base::CancellationToken shutdown) {
  if (!kLocalMeshServerBuilt) {
    base::log::debug(kMeshServerTarget,
                     "LAM mesh server: phase2-local-mesh feature OFF; running no-op task (W21.16.2c)");
    co_await shutdown.cancelled();
    co_return base::Expected<void, std::string>{};
  }
  // The clock must be picked before `core` is moved on the next line. A core without its own clock
  // falls back to the system one.
  base::Clock& clock = core->clock != nullptr ? *core->clock : base::system_clock();
  co_await serve_local_mesh(std::move(core), std::move(shutdown), default_mesh_server_setup(clock));
  co_return base::Expected<void, std::string>{};
}

}  // namespace tavrel::zizaru
