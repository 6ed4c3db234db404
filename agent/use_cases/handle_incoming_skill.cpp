/*
 * Turns the body of a skill message into one skill_inbox row. The fields are read with fallbacks,
 * the archive is decoded and hashed, and for version 3 a signature check and a digest check choose
 * the install state. A failed check changes only that state, so a rejected package still reaches
 * the same insert as a received one. A body that does not parse takes a short path that stores a
 * placeholder row. Callers get no result; the outcome shows only in the row and the log events.
 */
#include "agent/use_cases/handle_incoming_skill.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {

namespace {

namespace log = base::log;
constexpr std::string_view kSkillIntakeLogTarget = "tavrel_agent::use_cases::handle_incoming";
constexpr std::string_view kUndecoded = "(undecoded)";

// The prefix keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would give the
// same bytes. "abc" becomes seven 00 bytes, 03, then 61 62 63.
void append_length_prefixed(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto n = static_cast<std::uint64_t>(text.size());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
}

// A member of another type counts as absent, so a numeric skill_name yields the fallback instead
// of a type exception.
std::string string_member(const nlohmann::ordered_json& object, const char* name, std::string_view fallback) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// The size test must come first, because this form of std::equal reads as many characters from b
// as a has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool signature_holds(std::string_view pubkey_hex, std::string_view signature_hex,
                     const std::vector<std::uint8_t>& payload, std::span<const std::uint8_t> sender_pubkey) {
  auto key = base::hex_decode(pubkey_hex);
  auto sig = base::hex_decode(signature_hex);
  // libsodium takes bare pointers and reads fixed lengths, so both sizes must be proven before the
  // calls below.
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
  if (crypto_core_ed25519_is_valid_point(key->data()) == 0) return false;
  // The package must be signed by the contact who sent it, not by any key the body names.
  if (sender_pubkey.size() != key->size() || !std::equal(key->begin(), key->end(), sender_pubkey.begin())) return false;
  // Zero means the signature verified.
  return crypto_sign_verify_detached(sig->data(), payload.data(), payload.size(), key->data()) == 0;
}

// The statement's result is dropped, so neither an ignored duplicate nor a database error reaches
// the caller.
void insert_row(Database& db, const std::string& message_id, const std::string& contact_id, std::string name,
                std::string sha, std::int64_t size, std::int64_t received_at, std::string_view state) {
  (void)db.execute(
      "INSERT OR IGNORE INTO skill_inbox (message_id, contact_id, skill_name, skill_sha256, payload_size, received_at, "
      "install_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {message_id, contact_id, std::move(name), std::move(sha), size, received_at, std::string(state)});
}

}  // namespace

std::vector<std::uint8_t> skill_signature_payload(std::string_view name, std::string_view sha256_text,
                                                  std::string_view tgz_b64) {
  std::vector<std::uint8_t> out;
  // One tag byte plus three 8-byte lengths; a 3-byte name, 64-byte digest text and 4-byte Base64
  // text need 1 + 24 + 71 = 96.
  out.reserve(1 + 24 + name.size() + sha256_text.size() + tgz_b64.size());
  out.push_back(0x03);
  append_length_prefixed(out, name);
  append_length_prefixed(out, sha256_text);
  append_length_prefixed(out, tgz_b64);
  return out;
}

void store_skill_package(Database& db, const std::string& message_id, const std::string& contact_id,
                         std::string_view body, std::int64_t received_at, std::span<const std::uint8_t> sender_pubkey) {
  auto read = base::json::read_tree(body);
  if (!read) {
    const std::string& error = read.error();
    log::warn(kSkillIntakeLogTarget, "B0.12: SkillPackage body is not valid JSON; inserting placeholder row",
              {{"message_id", message_id}, {"error", error}});
    insert_row(db, message_id, contact_id, std::string(kUndecoded), "", 0, received_at, "received");
    log::debug(kSkillIntakeLogTarget, "B0.12: skill_inbox row populated eagerly",
               {{"message_id", message_id}, {"contact_id", contact_id}, {"skill", kUndecoded},
                {"payload_size", std::int64_t{0}}, {"install_state", "received"}});
    return;
  }
  const nlohmann::ordered_json parsed = std::move(*read);
  // Valid JSON need not be an object: for `[1]` the name becomes the placeholder, the other texts
  // stay empty, and the row is still written below.
  const bool is_object = parsed.is_object();
  const std::string name = is_object ? string_member(parsed, "skill_name", kUndecoded) : std::string(kUndecoded);
  const std::string claimed = is_object ? string_member(parsed, "skill_sha256", "") : std::string();
  const std::string package = is_object ? string_member(parsed, "tgz_b64", "") : std::string();
  bool version3 = false;
  if (is_object) {
    auto v = parsed.find("v");
    // Only a JSON integer counts; the string "3" leaves version3 false and skips the signature and
    // digest checks.
    version3 = v != parsed.end() && v->is_number_integer() && v->get<std::int64_t>() == 3;
  }

  std::int64_t size = 0;
  // Stays empty when decoding fails, which later fails the digest match and makes the stored
  // digest fall back to the claimed one.
  std::string computed;
  if (auto bytes = base::base64_decode_strict(package)) {
    size = static_cast<std::int64_t>(bytes->size());
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes->data(), bytes->size());
    computed = base::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  }

  std::string_view state = "received";
  if (version3) {
    auto sig = parsed.find("skill_signature");
    auto key = parsed.find("sender_ed25519_pubkey_hex");
    // The is_string test guards the get, which throws on any other type.
    const bool sig_present = sig != parsed.end() && sig->is_string() && !sig->get<std::string>().empty();
    const bool key_present = key != parsed.end() && key->is_string() && !key->get<std::string>().empty();
    if (!sig_present || !key_present) {
      log::warn(kSkillIntakeLogTarget, "B0.12: v3 SkillPackage missing sig/pubkey field — marking row rejected",
                {{"message_id", message_id}, {"skill", name}});
      state = "rejected";
    } else {
      // The signature covers the texts as read, so a change of letter case in the claimed digest
      // breaks it even though the comparison below ignores case. An absent name is verified as the
      // placeholder text.
      const bool sig_ok = signature_holds(key->get<std::string>(), sig->get<std::string>(),
                                          skill_signature_payload(name, claimed, package), sender_pubkey);
      // Without the emptiness tests, a missing claim and a failed decode would compare as two
      // equal empty strings.
      const bool sha_match = !claimed.empty() && !computed.empty() && equal_ignoring_ascii_case(claimed, computed);
      if (!sig_ok || !sha_match) {
        log::warn(kSkillIntakeLogTarget,
                  "B0.12: SkillPackage v3 signature or sha verification failed — marking row rejected",
                  {{"message_id", message_id}, {"skill", name}, {"sig_ok", sig_ok}, {"sha_match", sha_match}});
        state = "rejected";
      }
    }
  }
  // The computed digest wins even on a mismatch, so a rejected row describes the bytes that
  // arrived.
  const std::string stored_digest = computed.empty() ? claimed : computed;
  insert_row(db, message_id, contact_id, name, stored_digest, size, received_at, state);
  log::debug(kSkillIntakeLogTarget, "B0.12: skill_inbox row populated eagerly",
             {{"message_id", message_id}, {"contact_id", contact_id}, {"skill", name}, {"payload_size", size},
              {"install_state", state}});
}

}  // namespace tavrel::agent
