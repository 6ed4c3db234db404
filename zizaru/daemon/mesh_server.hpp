#pragma once
// The local-mesh server: while the operator flag local_mesh_enabled is on, the daemon listens on
// <data dir>/mesh/<pid>.sock, announces itself in the user's presence directory, installs its
// registry and MeshTransport into the core's controller, and hands each peer's envelope (one per
// connection) to the inbound pipeline, answering one byte. Only peers of the daemon's own user get
// through, each charged to the core's MeshRateLimiter before a byte is read.
//
// One task; each accepted connection runs as a task of its own on a strand and runs to its end,
// also after a teardown. Log target tavrel_zizaru::mesh_server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/local_mesh/mesh_transport.hpp"
#include "agent/local_mesh/registry.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// Reading a peer's frame and writing its answer together take at most this long.
inline constexpr std::chrono::seconds kMeshPeerIoLimit{5};
// The pause after a failed bind before the flag is looked at again.
inline constexpr std::chrono::seconds kMeshBindBackoff{5};

struct MeshServerSetup {
  agent::FsRegistrySetup registry = agent::default_fs_registry_setup();
  base::Clock* clock = &base::system_clock();
  std::uint32_t expected_uid = 0;  // the effective user id; see default_mesh_server_setup()
  // Called after each read of the flag, before the server acts on it (tests flip the flag there).
  std::function<void()> after_flag_read;
};

// The process's registry inputs, its effective user id, and `clock`.
MeshServerSetup default_mesh_server_setup(base::Clock& clock);

// The daemon's task: with the build switch off it logs the feature-off debug line and waits for
// `shutdown`; otherwise it runs serve_local_mesh with the defaults on the core's clock. Never fails.
asio::awaitable<base::Expected<void, std::string>> run_mesh_server(std::shared_ptr<agent::AgentCore> core,
                                                                   base::CancellationToken shutdown);

// The server body: parks while the flag is off, binds and installs when it is on (retrying every
// 5 s on failure), serves until the flag goes off (teardown, then parking) or `shutdown` fires
// (teardown when serving, then the end). `setup.clock` must outlive the task and its connections.
asio::awaitable<void> serve_local_mesh(std::shared_ptr<agent::AgentCore> core, base::CancellationToken shutdown,
                                       MeshServerSetup setup);

// Creates the socket's folder and sets it to 0700. Error: "ensure_mesh_dir {} failed: {}".
base::Expected<void, std::string> ensure_mesh_dir(const std::filesystem::path& socket_path);

struct MeshBinding {
  std::filesystem::path socket_path;
  std::unique_ptr<asio::local::stream_protocol::acceptor> listener;
  std::shared_ptr<agent::FsRegistry> registry;
  std::shared_ptr<agent::MeshTransport> transport;
};

// One bind attempt on the calling coroutine's executor: socket, registry, identity, presence,
// then the registry and the transport installed into the core's controller. The error is the text
// the back-off warning carries.
asio::awaitable<base::Expected<MeshBinding, std::string>> bind_and_install(agent::AgentCore& core,
                                                                           const MeshServerSetup& setup);

// One peer connection: its credentials and rate, one frame, the inbound pipeline, one answer
// byte. Errors are the connection's own ("early eof", "mesh peer read timed out", ...).
asio::awaitable<base::Expected<void, std::string>> handle_mesh_connection(asio::local::stream_protocol::socket stream,
                                                                          std::shared_ptr<agent::AgentCore> core,
                                                                          std::uint32_t expected_uid,
                                                                          base::Clock& clock);

}  // namespace tavrel::zizaru
