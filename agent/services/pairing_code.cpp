/*
 * Tracks both sides of pairing by code in memory. The creating side calls create_code, which
 * stores a one-shot key pair under the code and returns the frame to register; take_ephemeral
 * later hands that pair out once. The looking-up side calls mark_registered, asks lookup_due
 * before a lookup and reports a miss through record_lookup_miss. Entries age by the steady clock,
 * and old ones go only when pending_codes or a prune method runs, so these need calling regularly.
 */
#include "agent/services/pairing_code.hpp"

#include <algorithm>
#include <limits>

#include "agent/identity/tavrel_id.hpp"
#include "base/random.hpp"

namespace tavrel::agent {

// The cut may land inside a character: in "abé" byte 3 is the first half of "é", so the end moves
// to 4. An empty code gives just "…".
std::string redact_code(std::string_view code) {
  // Byte-wise cut, widened to the end of a multi-byte character so the text stays UTF-8.
  std::size_t end = std::min<std::size_t>(3, code.size());
  while (end < code.size() && (static_cast<unsigned char>(code[end]) & 0xC0) == 0x80) ++end;
  return std::string(code.substr(0, end)) + "…";
}

PairingCodeService::~PairingCodeService() {
  // The key pairs' secrets wipe themselves as the map's values are destroyed.
  std::lock_guard lock(ephemeral_mutex_);
  ephemeral_.clear();
}

// The key is taken by reference and used when the coroutine runs, so it must live until the
// awaitable completes.
boost::asio::awaitable<CreatedCode> PairingCodeService::create_code(const SigningKey& key,
                                                                    std::optional<std::string> device_id,
                                                                    std::optional<std::string> device_chain_id) {
  co_return create_code_now(key, device_id, device_chain_id);
}

CreatedCode PairingCodeService::create_code_now(const SigningKey& key, const std::optional<std::string>& device_id,
                                                const std::optional<std::string>& device_chain_id) {
  // Nine Base32 characters need 45 bits; five bytes would give 40, so six are drawn and the
  // surplus is cut off.
  std::array<std::uint8_t, 6> random{};
  base::random_bytes(random);
  std::string code = crockford_base32_encode(random).substr(0, kPairingCodeLength);
  const auto pubkey = key.public_key();
  const auto mailbox = mailbox_id_from_pubkey(pubkey);
  crypto::EphemeralKeyPair pair = crypto::generate_ephemeral();
  const protocol::PublicKey eph_pub = pair.public_key;
  const std::uint64_t timestamp = clock_.unix_seconds_now();
  // The signature covers this mailbox and timestamp, so the frame must carry the same values; a
  // second clock reading could differ from the signed one.
  const auto signature = sign_ephemeral_binding(key, eph_pub, mailbox, timestamp);
  {
    std::lock_guard lock(ephemeral_mutex_);
    // Replacing an entry destroys its pair, which wipes the secret.
    ephemeral_.insert_or_assign(code, HeldPair{std::move(pair), clock_.steady_now()});
  }
  protocol::PairingFrame frame;
  frame.pairing_code = code;
  frame.mailbox_id = mailbox;
  frame.pubkey = pubkey;
  frame.eph_pubkey = eph_pub;
  frame.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  frame.timestamp = timestamp;
  frame.chain_pubkey = pubkey;
  frame.device_chain_id = device_chain_id;
  frame.device_list = std::vector<protocol::PairingDeviceInfo>{
      protocol::PairingDeviceInfo{device_id.value_or(""), pubkey, std::nullopt, true}};
  return CreatedCode{std::move(code), protocol::Frame::pairing_register(std::move(frame))};
}

std::optional<PairingPeerData> PairingCodeService::peer_from_result(const protocol::PairingFrame& frame) const {
  if (!frame.mailbox_id || !frame.pubkey) return std::nullopt;
  return PairingPeerData{*frame.mailbox_id,    *frame.pubkey,       frame.eph_pubkey,      frame.eph_signature,
                         frame.timestamp,      frame.chain_pubkey,  frame.device_chain_id, frame.device_list};
}

// Finding, moving out and erasing under one lock makes the pair one-shot: of two answers racing
// for the same code, the second gets nullopt.
std::optional<crypto::EphemeralKeyPair> PairingCodeService::take_ephemeral(const std::string& code) {
  std::lock_guard lock(ephemeral_mutex_);
  auto it = ephemeral_.find(code);
  if (it == ephemeral_.end()) return std::nullopt;
  std::optional<crypto::EphemeralKeyPair> out(std::move(it->second.pair));
  ephemeral_.erase(it);
  return out;
}

std::vector<std::string> PairingCodeService::pending_codes() {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(ephemeral_mutex_);
  std::vector<std::string> out;
  for (auto it = ephemeral_.begin(); it != ephemeral_.end();) {
    if (now - it->second.created >= kPairingCodeLifetime) {
      // The code is copied before the erase, which destroys the key that it->first refers to.
      expired_codes_.insert(it->first);
      it = ephemeral_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

// An over-age pair still counts as held until pending_codes removes it.
bool PairingCodeService::has_ephemeral(const std::string& code) const {
  std::lock_guard lock(ephemeral_mutex_);
  return ephemeral_.contains(code);
}

bool PairingCodeService::is_expired_code(const std::string& code) const {
  std::lock_guard lock(ephemeral_mutex_);
  return expired_codes_.contains(code);
}

void PairingCodeService::mark_completed(const std::string& code) {
  std::lock_guard lock(ephemeral_mutex_);
  completed_codes_.insert(code);
}

bool PairingCodeService::is_completed_code(const std::string& code) const {
  std::lock_guard lock(ephemeral_mutex_);
  return completed_codes_.contains(code);
}

// Marking a code again restarts its lifetime.
void PairingCodeService::mark_registered(const std::string& code) {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(registration_mutex_);
  registrations_.insert_or_assign(code, now);
}

bool PairingCodeService::is_registered(const std::string& code) const {
  std::lock_guard lock(registration_mutex_);
  return registrations_.contains(code);
}

void PairingCodeService::clear_registration(const std::string& code) {
  std::lock_guard lock(registration_mutex_);
  registrations_.erase(code);
}

// Returns the codes that remain, not the removed ones. Their backoff entries are left to
// prune_lookup_backoff.
std::vector<std::string> PairingCodeService::prune_registrations() {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(registration_mutex_);
  std::vector<std::string> out;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    // Whole seconds of the age: 1,199.9 s stays.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= kRegistrationLifetime) {
      it = registrations_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

// A code with no recorded miss is due at once; find is used so that asking creates no entry.
bool PairingCodeService::lookup_due(const std::string& code) const {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(backoff_mutex_);
  auto it = backoff_.find(code);
  return it == backoff_.end() || now >= it->second.next_lookup_at;
}

std::pair<bool, std::uint32_t> PairingCodeService::record_lookup_miss(const std::string& code) {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(backoff_mutex_);
  LookupBackoff& entry = backoff_[code];
  if (entry.misses < std::numeric_limits<std::uint32_t>::max()) ++entry.misses;
  const std::chrono::nanoseconds max = kLookupBackoffMax;
  // The backoff doubles before it is used, so from the 500 ms start the waits are 1, 2, 4, 8 and
  // then 10 s. Comparing with half the maximum first keeps the doubling from overflowing.
  entry.backoff = entry.backoff > max / 2 ? max : std::min(entry.backoff * 2, max);
  entry.next_lookup_at = now + entry.backoff;
  if (!entry.seen) {
    entry.seen = true;
    return {true, 1};
  }
  return {entry.misses >= 4, entry.misses};
}

// The next miss counts as the first again, with a 1 s wait.
void PairingCodeService::clear_lookup_backoff(const std::string& code) {
  std::lock_guard lock(backoff_mutex_);
  backoff_.erase(code);
}

// Both locks are held because the predicate reads registrations_ while backoff_ is being erased.
// Run it after prune_registrations to drop the backoff of codes that have just aged out as well.
void PairingCodeService::prune_lookup_backoff() {
  std::lock_guard registrations(registration_mutex_);
  std::lock_guard backoff(backoff_mutex_);
  std::erase_if(backoff_, [&](const auto& entry) { return !registrations_.contains(entry.first); });
}

}  // namespace tavrel::agent
