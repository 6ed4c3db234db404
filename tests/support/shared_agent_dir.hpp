#pragma once
// The agent core of a data directory shared by two test processes (a test and test_tool_daemon):
// agent.db under the master key sealed in {dir}/master_key.enc with a fixed passphrase, so that
// both processes reach the same key through the same file. The passphrase key comes from a keyed
// BLAKE2b rather than Argon2: two processes opening a directory in each case would otherwise cost
// 256 MiB and a second each.

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/storage/keystore.hpp"

namespace tavrel::test {

inline agent::Result<agent::MasterKey> cheap_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                            std::span<const std::uint8_t, 32> salt) {
  agent::MasterKey key;
  crypto_generichash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), salt.size());
  return key;
}

inline std::shared_ptr<agent::KeyStore> shared_dir_keystore(const std::filesystem::path& dir) {
  static constexpr std::string_view kPassphrase = "shared test directory";
  return std::make_shared<agent::PassphraseKeyStore>(
      dir / "master_key.enc",
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()),
      cheap_passphrase_key);
}

// Opens (creating on first use) {dir}/agent.db with the directory's shared key store.
inline agent::Result<std::shared_ptr<agent::AgentCore>> open_shared_core(const std::filesystem::path& dir) {
  auto opened = agent::AgentCore::open(dir / "agent.db", shared_dir_keystore(dir), false);
  if (!opened) return agent::fail(opened.error());
  return std::shared_ptr<agent::AgentCore>(std::move(*opened));
}

}  // namespace tavrel::test
