/*
 * Writes the dispatcher's events to the log under one target, with the wording and field names
 * fixed here. Events with no secret pass their arguments straight on as fields. Events about a
 * pairing code or invite token first check that their level is enabled, then replace the secret by
 * log_tag(), which hashes it under a key held in a function-local static. Because they share that
 * key, lines from different events about the same code carry the same tag within one run.
 */
#include "agent/mcp/dispatcher/dispatcher_events.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/log/no_destructor.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace log = base::log;

// The 1s and 60s here are plain text, tied to no constant, so a change to the retry or expiry
// timing needs these words changed by hand. The same holds for the code-frame text below.
constexpr std::string_view kResponseFrameStashed =
    "OutboundQueue backpressure \u2014 pairing-response frame stashed in holding bucket (W146); relay drain will "
    "retry within 1s with the SAME ephemeral. No operator cleanup required unless the metric "
    "`pending_frame_expired` increments (60s stash TTL exceeded).";
constexpr std::string_view kCodeFrameStashed =
    "OutboundQueue backpressure \u2014 pairing code frame stashed in holding bucket (W146); relay drain will retry "
    "within 1s with the SAME ephemeral. No operator cleanup required unless the metric `pending_frame_expired` "
    "increments (60s stash TTL exceeded).";

// Drawn once per process; never written anywhere.
struct TagKey {
  // The array has no initial value until this fills it. A new key in each process means that tags
  // from two runs can't be compared.
  TagKey() { randombytes_buf(bytes.data(), bytes.size()); }
  // sodium_memzero rather than memset, which an optimiser may drop for an object about to end.
  ~TagKey() { sodium_memzero(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, crypto_generichash_KEYBYTES> bytes;
};

// The key is drawn on the first call, not at program start. Initialisation of a local static is
// thread-safe, so concurrent first callers all get the same key.
const TagKey& tag_key() {
  static log::NoDestructor<TagKey> key;
  return key.get();
}

}  // namespace

// Equal secrets give equal tags within a process. With only 32 bits kept, two different secrets
// can share a tag, so a match is a strong hint and not proof. If the digest starts with the bytes
// 12 03 45 67, the result is "tag:12034567".
std::string log_tag(std::string_view secret) {
  // The shortest digest libsodium accepts, since only four bytes are used. BLAKE2b mixes the
  // output length into the hash, so another size would change those four bytes too.
  std::array<std::uint8_t, crypto_generichash_BYTES_MIN> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size(),
                     tag_key().bytes.data(), tag_key().bytes.size());
  return "tag:" + base::hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
}

void trace_autoshare_confirm_queued(std::string_view contact_id, std::string_view skill_name,
                                    std::string_view skill_path) {
  log::info(kDispatcherTarget, "FWD-SKILL-01 autoshare confirm queued",
            {{"contact_id", contact_id}, {"skill_name", skill_name}, {"skill_path", skill_path}});
}

void trace_pairing_accept_retries_exhausted(std::optional<std::string_view> last_error) {
  // The message is built by concatenation, so the level is checked first to spare that work when
  // the line would be discarded. The error goes into the text itself: "timeout" ends the message
  // with "retries (timeout)", and there is no separate error field.
  if (!log::enabled(log::Level::kWarn, kDispatcherTarget)) return;
  log::warn(kDispatcherTarget, "pairing_accept: exhausted cross-edge propagation retries (" +
                                   std::string(last_error.value_or("unknown")) + ")");
}

void trace_skill_transparent_copy(std::string_view src, std::string_view dest) {
  log::info(kDispatcherTarget, "V019-SKILL-01: transparent-copied skill into ~/.agents/skills/",
            {{"src", src}, {"dest", dest}});
}

void trace_pairing_lookup_frame_dropped(std::string_view error) {
  log::warn(kDispatcherTarget, "OutboundQueue backpressure \u2014 pairing-lookup frame dropped",
            {{"error", error}, {"callsite", "tavrel_pairing_accept_lookup"}});
}

void trace_pairing_response_frame_stashed(std::string_view error, std::string_view contact_id) {
  log::warn(kDispatcherTarget, kResponseFrameStashed,
            {{"error", error},
             {"contact_id", contact_id},
             {"callsite", "tavrel_pairing_accept"},
             {"divergence_class", "stranded_contact_with_psk"}});
}

void trace_undecoded_skill_sentinel(std::string_view message_id, std::string_view contact_id) {
  log::warn(kDispatcherTarget,
            "B0.12 backstop: pre-v0.1.13 SkillPackage row inserted as (undecoded) sentinel \u2014 sender's daemon "
            "predates eager decode",
            {{"message_id", message_id}, {"contact_id", contact_id}});
}

void trace_skill_install_blocked(std::string_view message_id, std::string_view skill) {
  log::warn(kDispatcherTarget, "SEC-P1-M3 PI sandbox blocked skill install",
            {{"message_id", message_id}, {"skill", skill}});
}

void trace_fallback_uninstall_failed(std::string_view skill_name, std::string_view path, std::string_view error) {
  log::warn(kDispatcherTarget, "V0110-SKILL-05 fallback uninstall (~/.agents) failed",
            {{"skill_name", skill_name}, {"path", path}, {"error", error}});
}

void trace_revoke_relay_delete_failed(std::string_view error, std::string_view link_id) {
  log::warn(kDispatcherTarget, "relay delete failed on revoke (best-effort); link is revoked locally",
            {{"error", error}, {"link_id", link_id}});
}

void trace_pairing_code_frame_stashed(std::string_view error, std::string_view pairing_code) {
  // Checked before tagging, so no hash is computed for a discarded line. The level must match the
  // one of the log call below, or lines would be lost or hashes wasted.
  if (!log::enabled(log::Level::kWarn, kDispatcherTarget)) return;
  const std::string tag = log_tag(pairing_code);
  log::warn(kDispatcherTarget, kCodeFrameStashed,
            {{"error", error},
             {"callsite", "tavrel_pairing_invite_create"},
             {"pairing_code", tag},
             {"divergence_class", "stranded_ephemeral_in_pairing_codes"}});
}

void trace_invite_completion_failed(std::string_view error, std::string_view token) {
  if (!log::enabled(log::Level::kWarn, kDispatcherTarget)) return;
  const std::string tag = log_tag(token);
  log::warn(kDispatcherTarget, "invite completion failed", {{"error", error}, {"token", tag}});
}

void trace_pairing_result_dropped(std::string_view pairing_code) {
  if (!log::enabled(log::Level::kInfo, kDispatcherTarget)) return;
  // The field is named "code" here but "pairing_code" in the stashed-frame event. Their tags still
  // match for the same code, so search by the tag's value.
  const std::string tag = log_tag(pairing_code);
  log::info(kDispatcherTarget, "pairing result dropped", {{"code", tag}});
}

void trace_revoke_lookup_id_wrong_length(std::string_view link_id, std::size_t length) {
  // The cast gives the field one integer type on every platform, where the width of size_t varies.
  log::warn(kDispatcherTarget, "stored lookup id has wrong length; relay copy not deleted",
            {{"link_id", link_id}, {"length", static_cast<std::uint64_t>(length)}});
}

}  // namespace tavrel::agent::mcp
