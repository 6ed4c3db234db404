// The invite fragment's compact form, its sealed and plain forms, and the invitee's checks.
#include <sodium.h>

#include <array>
#include <string_view>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/sealed_blob.hpp"
#include "base/secret.hpp"
#include "protocol/compact_fields.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::agent {

namespace {

using protocol::CompactReader;
using protocol::Presence;
using protocol::Value;
using protocol::ValueType;

// The entries stand in the order in which encode_invite_fragment_bytes writes the array, so
// changing one side alone would put values into the wrong fields. The first six are required and
// the last three may be missing, which is why an array of 6 elements is still accepted.
constexpr protocol::RecordSpec<InviteLinkFragment, 9> kFragmentSpec{
    "struct InviteLinkFragment",
    {{
        {"eph_pub", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           return protocol::read_fixed_bytes(r, v, f.eph_pub, protocol::BinRule::kExact, protocol::kExpectKey32);
         }},
        {"eph_sig", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) { return protocol::read_byte_string(r, v, f.eph_sig); }},
        {"mailbox_id", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           return protocol::read_fixed_bytes(r, v, f.mailbox_id, protocol::BinRule::kExact, protocol::kExpectMailboxId);
         }},
        {"pubkey", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           return protocol::read_fixed_bytes(r, v, f.pubkey, protocol::BinRule::kExact, protocol::kExpectKey32);
         }},
        {"link_token", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) { return protocol::read_text(r, v, f.link_token); }},
        {"timestamp", Presence::kRequired,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) { return protocol::read_u64(r, v, f.timestamp); }},
        {"chain_pubkey", Presence::kDefaulted,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           return protocol::read_opt_fixed_bytes(r, v, f.chain_pubkey, protocol::BinRule::kExact, protocol::kExpectKey32);
         }},
        {"device_chain_id", Presence::kDefaulted,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           return protocol::read_opt_text(r, v, f.device_chain_id);
         }},
        {"device_list", Presence::kDefaulted,
         [](CompactReader& r, const Value& v, InviteLinkFragment& f) {
           // The tag in `v` is already read, and nil has no body, so there is nothing more to
           // consume before returning.
           if (v.type == ValueType::kNil) {
             f.device_list.reset();
             return true;
           }
           // The list is built in a local and moved in only when complete, so a bad element never
           // leaves a half-filled device_list behind.
           std::vector<protocol::PairingDeviceInfo> devices;
           if (!protocol::read_list(r, v, devices, protocol::read_pairing_device_info)) return false;
           f.device_list = std::move(devices);
           return true;
         }},
    }}};

// An absent key still takes its slot as nil. Leaving it out would move device_chain_id into the
// position of chain_pubkey.
void write_opt_key(protocol::CompactWriter& w, const std::optional<protocol::PublicKey>& key) {
  if (key) w.bytes_as_array(*key); else w.nil();
}

// HKDF-SHA256 without salt over the 16-byte link secret (the shared HKDF takes 32-byte inputs only).
crypto::Key32 short_link_key(const ShortToken& token) {
  // The info text is part of the derivation, so changing it makes short links sealed earlier
  // impossible to open.
  static constexpr std::string_view kInfo = "invite-short-link";
  base::SecretArray<32> prk;
  const std::array<std::uint8_t, 32> zero_salt{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, zero_salt.data(), zero_salt.size());
  // The extract step: the link secret goes in as the HMAC message, and the result, prk, becomes
  // the key of the second pass.
  crypto_auth_hmacsha256_update(&state, token.link_secret.data(), token.link_secret.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  crypto::Key32 okm;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  // The expand step hashes the info followed by a block counter that starts at 1. The key is 32
  // bytes, exactly one SHA-256 output, so the first block is enough and no loop is needed.
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, okm.data());
  // The HMAC state still holds data derived from prk. sodium_memzero is used because a plain
  // memset on a dying local may be optimised away.
  sodium_memzero(&state, sizeof state);
  return okm;
}

}  // namespace

std::vector<std::uint8_t> encode_invite_fragment_bytes(const InviteLinkFragment& f) {
  std::vector<std::uint8_t> out;
  protocol::CompactWriter w(out);
  // The count includes the absent optionals, since each is written as nil. A new field has to
  // raise this number and the size of kFragmentSpec together.
  w.array_header(9);
  w.bytes_as_array(f.eph_pub);
  w.bytes_as_array(f.eph_sig);
  w.bytes_as_array(f.mailbox_id);
  w.bytes_as_array(f.pubkey);
  w.str(f.link_token);
  w.uint(f.timestamp);
  write_opt_key(w, f.chain_pubkey);
  if (f.device_chain_id) w.str(*f.device_chain_id); else w.nil();
  // A list that is present but empty becomes a zero-length array, not nil, so reading it back
  // gives an empty list and not an absent one.
  if (f.device_list) {
    w.array_header(f.device_list->size());
    for (const auto& device : *f.device_list) protocol::write_pairing_device_info(w, device);
  } else {
    w.nil();
  }
  return out;
}

base::Expected<InviteLinkFragment, protocol::DecodeError> read_invite_fragment(std::span<const std::uint8_t> bytes) {
  CompactReader reader(bytes);
  Value head;
  InviteLinkFragment fragment;
  // read_record runs only if the head value could be read. Either failure leaves its error in the
  // reader, and the partly filled fragment is dropped.
  if (!reader.next(head) || !protocol::read_record(reader, head, kFragmentSpec, fragment)) {
    return base::unexpected(reader.take_error());
  }
  return fragment;
}

Result<std::vector<std::uint8_t>> seal_invite_short_link(const ShortToken& token, const InviteLinkFragment& fragment) {
  std::vector<std::uint8_t> encoded = encode_invite_fragment_bytes(fragment);
  // The encoded fragment is plaintext and contains link_token, so it is wiped on return whether or
  // not the sealing succeeds.
  const base::WipeOnExit wipe(encoded);
  const crypto::Key32 key =
      short_link_key(token);
  // Key and header both come from the token. open_invite_short_link rebuilds the same pair from
  // its own token, so the two functions must stay in step.
  const auto header = token.header();
  return seal_blob(key.span(), encoded, header);
}

Result<InviteLinkFragment> open_invite_short_link(const ShortToken& token, std::span<const std::uint8_t> payload) {
  const crypto::Key32 key =
      short_link_key(token);
  const auto header = token.header();
  auto opened = open_sealed_blob(key.span(), payload, header);
  // The error is passed on unchanged, which lets a caller tell a payload that did not open from
  // one that opened but did not parse.
  if (!opened) return fail(opened.error());
  const base::WipeOnExit wipe(*opened);  // the inviter's key material never outlives the read
  auto fragment = read_invite_fragment(*opened);
  if (!fragment) return fail(AgentError(AgentErrorKind::kInviteLink, "deserialize: " + fragment.error().message));
  return std::move(fragment).value();
}

// This only decodes. The key, signature and age of the result are left to check_invite_fragment.
Result<InviteLinkFragment> decode_invite_fragment(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return fail(AgentError(AgentErrorKind::kInviteLink, "decode base64: " + bytes.error()));
  const base::WipeOnExit wipe(*bytes);
  auto fragment = read_invite_fragment(*bytes);
  if (!fragment) return fail(AgentError(AgentErrorKind::kInviteLink, "decode msgpack: " + fragment.error().message));
  return std::move(fragment).value();
}

Result<void> check_ed25519_public_key(std::span<const std::uint8_t, 32> key) {
  // libsodium returns 1 here for an acceptable point and 0 otherwise, unlike its many functions
  // where 0 means success.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return fail(AgentError(AgentErrorKind::kIdentity, "invalid public key"));
  }
  return {};
}

Result<void> check_invite_fragment(const InviteLinkFragment& f, std::uint64_t now) {
  if (auto valid = check_ed25519_public_key(f.pubkey); !valid) return valid;
  // The mailbox id is recomputed from the key instead of taken as given, so a fragment cannot join
  // one identity's key to another's mailbox.
  if (mailbox_id_from_pubkey(f.pubkey) != f.mailbox_id) {
    return fail(AgentError(AgentErrorKind::kInviteLink, "mailbox_id mismatch"));
  }
  // The reader accepts a signature of any length, so this must come before the fixed 64-byte span
  // below, which would otherwise reach past a shorter vector.
  if (f.eph_sig.size() != 64) return fail(AgentError(AgentErrorKind::kInviteLink, "bad signature length"));
  if (auto verified = verify_ephemeral_binding(f.pubkey, f.eph_pub, f.mailbox_id, f.timestamp,
                                               std::span<const std::uint8_t, 64>(f.eph_sig.data(), 64));
      !verified) {
    return verified;
  }
  // Both values are unsigned, so the smaller is subtracted from the larger to avoid wrapping. The
  // limit therefore applies to past and future alike. With `now` at 1,000,000, a timestamp of
  // 395,200 is 604,800 away and passes, while 395,199 is 604,801 away and is Expired.
  const std::uint64_t distance = now > f.timestamp ? now - f.timestamp : f.timestamp - now;
  if (distance > static_cast<std::uint64_t>(kInviteMaxSkewSeconds)) return fail(AgentError(AgentErrorKind::kExpired));
  return {};
}

}  // namespace tavrel::agent
