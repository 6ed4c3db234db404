#pragma once
// The pending install-proof record an installer leaves in the data directory, and its strict reading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"

namespace tavrel::agent::install_proof {

enum class ProofHostType { Openclaw, Hermes, Unsupported };

// "openclaw", "hermes", "unsupported".
std::string_view json_text(ProofHostType type);
// "Openclaw", "Hermes", "Unsupported": the form log fields show.
std::string_view log_text(ProofHostType type);

struct PendingProof {
  std::string token;
  std::string channel;
  std::string chat_id;
  ProofHostType host_type = ProofHostType::Unsupported;
  std::optional<std::string> openclaw_bin;
  std::int64_t issued_at = 0;
  std::uint32_t schema_version = 0;
};

// One JSON object: "token", "channel" and "chat_id" required; a member given twice, an unknown
// "host_type" or a value of the wrong type is an error whose text ends with its place.
base::Expected<PendingProof, std::string> parse_pending_proof(std::string_view text);

struct PendingAbsent {};
// The file at `path`: absent when it does not exist; otherwise the record, or the read or parse
// error's text (invalid UTF-8 and a directory in the way are errors).
std::variant<PendingAbsent, PendingProof, std::string> read_pending_proof(const std::filesystem::path& path);

}  // namespace tavrel::agent::install_proof
