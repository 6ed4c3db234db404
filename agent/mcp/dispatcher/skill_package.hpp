#pragma once
// What the skill tools and the intake of skill packages share: the check of a package's Ed25519
// signature with its exact error texts, and a copy of a skill directory that never follows a
// symbolic link. The signed bytes are skill_signature_payload (handle_incoming_skill.hpp).
//
// verify_skill_signature checks against the key the package carries; the caller must compare that
// key with the sending contact's stored key. copy_skill_dir trusts its source and target: the
// caller checks the source path and accepts only a single-component skill name.
// Stateless; safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/use_cases/handle_incoming_skill.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::mcp {

// A failure of the signature library: "signature error", then ": " and the detail when there is one.
struct SignatureError {
  std::string detail;  // e.g. "Verification equation was not satisfied"; may be empty
  std::string message() const;
};

// "Ed25519 verify failed: {error}".
std::string ed25519_verify_error_text(SignatureError error);

// Success when `skill_signature_hex` (128 hexadecimal digits, either case) is the Ed25519 signature,
// strictly verified, of skill_signature_payload(skill_name, skill_sha256, tgz_b64) under
// `sender_pubkey_hex` (64 digits). Otherwise the first failing check's text: the key's decoding, its
// length, its validity as a point (small-order keys included), the signature's decoding, its
// length, the verification.
base::Expected<void, std::string> verify_skill_signature(std::string_view skill_name, std::string_view skill_sha256,
                                                         std::string_view tgz_b64, std::string_view skill_signature_hex,
                                                         std::string_view sender_pubkey_hex);

// The first failure of a copy: where, and the system's reason.
struct SkillCopyError {
  std::filesystem::path path;
  std::error_code code;
  std::string reason;  // the system's text, or why an entry cannot be copied

  // "{path}: {reason}".
  std::string message() const;
};

// Copies the tree under `source` to `target` (created with its missing parents): directories
// recursively, regular files with their contents and permission bits, replacing files already
// there. A symbolic link is skipped with one WARN event carrying its `path`; a device, pipe or
// socket ends the copy with an error. The first error ends the copy; what was copied stays.
base::Expected<void, SkillCopyError> copy_skill_dir(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

}  // namespace tavrel::agent::mcp
