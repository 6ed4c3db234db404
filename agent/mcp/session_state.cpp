/*
 * Keeps the tools' hand-offs, receipts, capabilities and verification codes in in-memory maps,
 * with one instance shared by the whole process. Both hand-off changes go through a single checked
 * update, so the rule that just a pending hand-off may change lives in one place. A verification
 * is made under a random id, then taken out of its map before its expiry and code are checked.
 * Expired verifications have no timer: they are swept out when one is created or checked.
 */
#include "agent/mcp/session_state.hpp"

#include <sodium.h>

#include <array>
#include <span>

#include "base/hex.hpp"

namespace tavrel::agent::mcp {

namespace {

// Crockford Base32: no I, L, O or U, so a code read aloud or copied by hand is not misread.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Each character carries 5 random bits, so a code has 30 bits, or about 1.07 billion values.
constexpr std::size_t kCodeCharacters = 6;
constexpr std::size_t kInstallIdBytes = 16;

std::string new_install_id() {
  std::array<std::uint8_t, kInstallIdBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base::hex_encode(bytes);
}

// Since 256 is a multiple of 32, keeping the low five bits picks each symbol equally often. A byte
// of 42 gives 42 & 31 = 10, the letter A.
std::string new_code() {
  std::array<std::uint8_t, kCodeCharacters> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string code = "TR-";
  for (const std::uint8_t b : bytes) code += kCodeAlphabet[b & 31];
  // An ordinary fill of a buffer about to go out of scope may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(bytes.data(), bytes.size());
  return code;
}

// Equal length, then every byte compared: the time taken does not tell how much of a guess was right.
bool same_code(std::string_view given, std::string_view stored) {
  if (given.size() != stored.size()) return false;
  // Two empty views are equal without a compare, which also keeps a possibly null data() away from
  // sodium_memcmp.
  return given.empty() || sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
}

}  // namespace

std::optional<std::uint64_t> SessionState::unix_now() const {
  const base::SystemTime now = clock_.system_now();
  // The result is unsigned, so a time before the epoch has no valid value here.
  if (now < base::SystemTime{}) return std::nullopt;
  return base::unix_seconds(now);
}

base::Expected<Handoff, std::string> SessionState::change_handoff(std::string_view handoff_id, HandoffState to,
                                                                  std::optional<std::string_view> reason) {
  // A clock before 1970 stamps the change with 0 rather than refusing it.
  const std::uint64_t now = unix_now().value_or(0);
  // Checked and changed under the shard's write lock: of two racing changes exactly one sees Pending.
  return handoffs_.update(std::string(handoff_id), [&](Handoff* h) -> base::Expected<Handoff, std::string> {
    if (h == nullptr) return base::unexpected(std::string("handoff_id not found"));
    // Accepted and Rejected are both final: repeating the same change is refused too.
    if (h->state != HandoffState::Pending) {
      return base::unexpected(std::string(to == HandoffState::Accepted ? "handoff is not pending — cannot accept"
                                                                      : "handoff is not pending — cannot reject"));
    }
    h->state = to;
    h->updated_at = now;
    // Acceptance passes no reason, so a reason already stored stays as it is.
    if (reason) h->reason = std::string(*reason);
    return *h;
  });
}

base::Expected<Handoff, std::string> SessionState::accept_handoff(std::string_view handoff_id) {
  return change_handoff(handoff_id, HandoffState::Accepted, std::nullopt);
}

base::Expected<Handoff, std::string> SessionState::reject_handoff(std::string_view handoff_id,
                                                                  std::string_view reason) {
  return change_handoff(handoff_id, HandoffState::Rejected, reason);
}

std::optional<ReceiptState> SessionState::get_receipt(std::string_view contact_id,
                                                      std::string_view message_id) const {
  return receipts_.get({std::string(contact_id), std::string(message_id)});
}

std::vector<std::pair<std::string, ReceiptState>> SessionState::list_contact_receipts(
    std::string_view contact_id) const {
  std::vector<std::pair<std::string, ReceiptState>> out;
  // The map is keyed by the (contact, message) pair, so finding one contact's receipts means
  // visiting the entries of all contacts.
  receipts_.for_each([&](const std::pair<std::string, std::string>& key, const ReceiptState& receipt) {
    if (key.first == contact_id) out.emplace_back(key.second, receipt);
  });
  return out;
}

ObservedCapabilities SessionState::observed_capabilities(std::string_view contact_id) const {
  return capabilities_.get(std::string(contact_id)).value_or(ObservedCapabilities{});
}

PendingVerification SessionState::create_pending_verification(std::optional<InstallRequest> request) {
  prune_pending_verifications();
  PendingVerification entry;
  entry.install_id = new_install_id();
  entry.code = new_code();
  entry.request = std::move(request);
  entry.created_at = clock_.system_now();
  // Created at second 1000, an entry expires at 1300. If the clock reads before 1970 the sum is
  // 300, so the entry counts as expired once the clock is set right.
  entry.expires_at = unix_now().value_or(0) + kVerificationTtlSeconds;
  verifications_.insert_or_assign(entry.install_id, entry);
  return entry;
}

std::optional<VerifiedInstall> SessionState::verify_pending_code(std::string_view install_id,
                                                                 std::string_view code) {
  prune_pending_verifications();
  auto entry = verifications_.take(std::string(install_id));
  if (!entry) return std::nullopt;
  // Checked again because the second may have changed since the prune. An entry with expires_at
  // 1300 passes at 1300 and fails at 1301, the same limit the prune uses.
  if (const auto now = unix_now(); now && entry->expires_at < *now) return std::nullopt;
  if (!same_code(code, entry->code)) return std::nullopt;
  return VerifiedInstall{std::move(entry->request)};
}

void SessionState::prune_pending_verifications() {
  const auto now = unix_now();
  if (!now) return;  // a clock before 1970 cannot tell what has expired
  verifications_.erase_if([now = *now](const std::string&, const PendingVerification& v) { return v.expires_at < now; });
}

SessionState& process_session_state() {
  // Initialisation of a function-local static is thread-safe, so racing first callers get the same
  // object.
  static SessionState state(base::system_clock());
  return state;
}

}  // namespace tavrel::agent::mcp
