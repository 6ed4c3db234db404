/*
 * Derives and advances the two key chains of a session, one per direction. establish_chains orders
 * the ids, gets both chain keys from derive_chain_pair and sets the matching labels; ratchet_step
 * then takes one message key at a time from a chain, with label, ids and epoch supplied by the
 * caller. On a change of epoch, keep_receive_chain has to run before set_chains, because it saves
 * the epoch and receive chain that set_chains overwrites. receive_chain_for_epoch then finds
 * either the current or a kept one.
 */
#include "crypto/ratchet.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrel::crypto {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void put_be64(std::uint8_t* out, std::uint64_t value) {
  // Fills from the last byte backwards, lowest byte first: 258 becomes six zeros, 1, 2.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Builds `prefix` + label + `suffix` in a 16-byte stack buffer; labels longer than 4 bytes would not
// fit the longest form and are a caller bug, not an input condition.
struct LabelBuffer {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  LabelBuffer(std::string_view prefix, std::string_view label, std::string_view suffix) {
    // The longest suffix, "-message-key", is 12 bytes, so a 4-byte label fills the 16 exactly.
    if (label.size() > 4) {
      std::fputs("ratchet chain label longer than 4 bytes\n", stderr);
      std::abort();
    }
    for (std::string_view part : {prefix, label, suffix}) {
      std::memcpy(bytes.data() + size, part.data(), part.size());
      size += part.size();
    }
  }
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

}  // namespace

CryptoResult<Chain*> RatchetSession::receive_chain_for_epoch(std::uint64_t requested) {
  // The returned pointer refers into the session; one to a kept chain holds only until
  // keep_receive_chain next changes the list.
  if (requested == epoch) return &receive;
  for (KeptChain& k : kept) {
    if (k.epoch == requested) return &k.chain;  // stepped in place, so late messages of it still open
  }
  return base::unexpected(CryptoError(CryptoErrorKind::kRatchet, "no chain for epoch " + std::to_string(requested) +
                                                                      " (current: " + std::to_string(epoch) + ")"));
}

void RatchetSession::set_chains(std::uint64_t new_epoch, std::uint64_t send_index, std::uint64_t receive_index,
                                std::span<const std::uint8_t, kKeySize> send_key,
                                std::span<const std::uint8_t, kKeySize> receive_key) {
  send.key = Key32(send_key);
  receive.key = Key32(receive_key);
  epoch = new_epoch;
  send.index = send_index;
  receive.index = receive_index;
}

void RatchetSession::keep_receive_chain(std::uint64_t now) {
  KeptChain k;
  k.epoch = epoch;
  // Copied, not moved, so the current receive chain stays usable until it is replaced.
  k.chain.key = Key32(receive.key.span());
  k.chain.index = receive.index;
  k.kept_at = now;
  // With epochs 3 and 4 kept, adding 5 leaves 4 and 5.
  kept.push_back(std::move(k));
  while (kept.size() > kMaxKeptChains) kept.erase(kept.begin());  // the erased key is wiped by Key32
}

ChainPair derive_chain_pair(std::span<const std::uint8_t, kKeySize> ikm, const Id32& own_id, const Id32& peer_id,
                            std::span<const std::uint8_t> context) {
  // Both sides pass the ids lower first, so they compute the same a and b and differ only in which
  // one they send on. Ids compare byte by byte from the front: an own id starting 01 against a
  // peer id starting 02 sends on a, and that peer sends on b.
  const bool own_is_lower = own_id <= peer_id;
  const Id32& lower = own_is_lower ? own_id : peer_id;
  const Id32& higher = own_is_lower ? peer_id : own_id;
  Key32 a = derive_key(ikm, bytes_of("tavrel-chain-a"), lower, higher, context);
  Key32 b = derive_key(ikm, bytes_of("tavrel-chain-b"), lower, higher, context);
  if (own_is_lower) return ChainPair{std::move(a), std::move(b)};
  return ChainPair{std::move(b), std::move(a)};
}

RatchetSession establish_chains(std::span<const std::uint8_t, kKeySize> shared_secret, const Id32& own_id,
                                const Id32& peer_id, std::uint64_t now) {
  RatchetSession s;
  s.own_id = own_id;
  s.peer_id = peer_id;
  // Has to follow the same rule as derive_chain_pair, or a chain key would be stepped under the
  // other direction's label.
  const bool own_is_lower = own_id <= peer_id;
  s.lower_id = own_is_lower ? own_id : peer_id;
  s.higher_id = own_is_lower ? peer_id : own_id;
  s.send_label = own_is_lower ? "a" : "b";
  s.receive_label = own_is_lower ? "b" : "a";
  ChainPair chains = derive_chain_pair(shared_secret, own_id, peer_id, {});
  s.send.key = std::move(chains.send);
  s.receive.key = std::move(chains.receive);
  EphemeralKeyPair pair = generate_ephemeral();
  s.own_ephemeral_public = pair.public_key;
  s.own_ephemeral_secret = std::move(pair.secret);
  s.epoch = 0;
  s.epoch_start = now;
  return s;
}

// A chain only moves forward: from index 1, the key for index 3 takes three calls, and the keys
// returned for 1 and 2 must be held by the caller if they are still wanted.
Key32 ratchet_step(Chain& chain, std::string_view label, const Id32& lower_id, const Id32& higher_id,
                   std::uint64_t epoch) {
  const LabelBuffer message_label("", label, "-message-key");
  const LabelBuffer step_label("chain-", label, "-step");
  // Epoch in bytes 0 to 7, index in 8 to 15: epoch 2 and index 5 put 2 in byte 7 and 5 in byte 15.
  // The message key takes in both, the next chain key only the epoch half.
  std::array<std::uint8_t, 16> context{};
  put_be64(context.data(), epoch);
  put_be64(context.data() + 8, chain.index);
  // Both derivations start from the same chain key, so its extraction is done once.
  const Prk prk = hkdf_extract(chain.key.span());
  Key32 message = derive_key(prk, message_label.span(), lower_id, higher_id, context);
  Key32 next = derive_key(prk, step_label.span(), lower_id, higher_id, std::span<const std::uint8_t>(context.data(), 8));
  chain.key = std::move(next);  // the move-assignment wipes the moved-from buffer; the old key is overwritten
  chain.index += 1;
  return message;
}

}  // namespace tavrel::crypto
