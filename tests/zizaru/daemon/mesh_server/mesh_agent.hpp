#pragma once
// A whole agent for the local-mesh server tests: its own data directory with a passphrase key store
// (the cheap key derivation of the pairing tests), an agent core with an identity, and the server
// setup that points its presence directory at `registry_root`. Shared by the test program and
// mesh_test_peer, so both sides open the same files the same way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "base/hex.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/pairing_agent.hpp"
#include "zizaru/daemon/mesh_server.hpp"

namespace tavrel::test {

// Opens (creating when new) the agent of `data_dir`; nullptr when it cannot be opened.
inline std::shared_ptr<agent::AgentCore> open_mesh_agent(const std::filesystem::path& data_dir, base::Clock& clock) {
  auto opened = agent::AgentCore::open(data_dir / "agent.db", open_keystore(data_dir), false, {std::nullopt, &clock});
  if (!opened) return nullptr;
  std::shared_ptr<agent::AgentCore> core = std::move(*opened);
  auto identity = run(core->identity->get_identity());
  if (!identity && !run(core->identity->create_identity(std::nullopt))) return nullptr;
  return core;
}

inline protocol::MailboxId mesh_agent_mailbox(agent::AgentCore& core) {
  auto row = run(core.identity->get_identity());
  protocol::MailboxId out{};
  auto bytes = base::hex_decode(row->mailbox_id);
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

inline protocol::PublicKey mesh_agent_key(agent::AgentCore& core) {
  auto row = run(core.identity->get_identity());
  protocol::PublicKey out{};
  std::copy(row->pubkey.begin(), row->pubkey.end(), out.begin());
  return out;
}

// The server setup of a test: presence files under `registry_root`, deadlines on `clock`.
inline zizaru::MeshServerSetup mesh_setup(const std::filesystem::path& registry_root, base::Clock& clock) {
  zizaru::MeshServerSetup setup = zizaru::default_mesh_server_setup(clock);
  setup.registry.env = env_of({{"XDG_RUNTIME_DIR", registry_root.string()}});
  return setup;
}

}  // namespace tavrel::test
