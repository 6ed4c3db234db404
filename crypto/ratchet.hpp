#pragma once
// Forward-secrecy chains: one symmetric hash chain per direction, each step yielding one message key
// and replacing the chain key, so a used key cannot be recomputed from what remains.
//
// Two parties build mirrored sessions from one shared secret and their two 32-byte ids: one side's
// send chain is the other's receive chain, with the same keys, labels, epochs and indexes.
// RatchetSession has no lock of its own; its owner serialises access. Every key it holds is wiped
// when it is replaced or the session goes away.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/ephemeral.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"

namespace tavrel::crypto {

using Id32 = std::array<std::uint8_t, 32>;
using PublicKey32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxKeptChains = 2;

struct Chain {
  Key32 key;
  std::uint64_t index = 0;  // message keys already taken in the current epoch
};

struct KeptChain {
  std::uint64_t epoch = 0;
  Chain chain;
  std::uint64_t kept_at = 0;  // Unix seconds
};

// A send/receive pair of new chain keys, already crossed for the side that asked.
struct ChainPair {
  Key32 send;
  Key32 receive;
};

class RatchetSession {
 public:
  RatchetSession() = default;
  RatchetSession(RatchetSession&&) noexcept = default;
  RatchetSession& operator=(RatchetSession&&) noexcept = default;
  RatchetSession(const RatchetSession&) = delete;
  RatchetSession& operator=(const RatchetSession&) = delete;

  std::uint64_t epoch = 0;
  Chain send;
  Chain receive;
  std::string_view send_label = "a";     // "a" or "b"
  std::string_view receive_label = "b";  // the other letter
  Id32 own_id{};
  Id32 peer_id{};
  Id32 lower_id{};
  Id32 higher_id{};
  PublicKey32 own_ephemeral_public{};
  OneShotSecret own_ephemeral_secret;
  std::optional<PublicKey32> peer_ephemeral_public;
  std::uint64_t epoch_start = 0;  // Unix seconds
  std::vector<KeptChain> kept;    // receive chains of earlier epochs, oldest first, at most 2

  // The receive chain of `requested`: the current one, else the first kept chain of that epoch;
  // else kRatchet "no chain for epoch {requested} (current: {epoch})". Changes nothing.
  CryptoResult<Chain*> receive_chain_for_epoch(std::uint64_t requested);

  // Overwrites both chain keys (old ones wiped) and sets epoch and indexes. Labels, ids, ephemeral
  // keys, epoch start and kept chains stay as they are.
  void set_chains(std::uint64_t new_epoch, std::uint64_t send_index, std::uint64_t receive_index,
                  std::span<const std::uint8_t, kKeySize> send_key, std::span<const std::uint8_t, kKeySize> receive_key);

  // Appends the current receive chain to the kept list, dropping (and wiping) the oldest beyond two.
  void keep_receive_chain(std::uint64_t now);
};

// A session at epoch 0 with both indexes 0, chains derived from `shared_secret`, a fresh own
// ephemeral key pair, no peer ephemeral key, no kept chains, epoch start `now`.
RatchetSession establish_chains(std::span<const std::uint8_t, kKeySize> shared_secret, const Id32& own_id,
                                const Id32& peer_id, std::uint64_t now);

// The chain keys of `ikm` under the labels "tavrel-chain-a"/"tavrel-chain-b" and `context`, crossed by
// the id rule: the side whose id is the greater sends on b.
ChainPair derive_chain_pair(std::span<const std::uint8_t, kKeySize> ikm, const Id32& own_id, const Id32& peer_id,
                            std::span<const std::uint8_t> context);

// One step of `chain`: returns the message key of the chain's current index, replaces the chain key
// and adds one to the index. A label longer than 4 bytes is a programming error and stops the process.
Key32 ratchet_step(Chain& chain, std::string_view label, const Id32& lower_id, const Id32& higher_id,
                   std::uint64_t epoch);

}  // namespace tavrel::crypto
