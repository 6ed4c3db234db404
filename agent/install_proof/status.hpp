#pragma once
// The outcome record of an install-proof pass, "install-proof-status.json", which the MCP status tool
// reports as it is; and the proof text itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/install_proof/pending.hpp"

namespace tavrel::agent::install_proof {

enum class ProofStatus { Delivered, Queued, Failed, HostUnsupported, NoPending };
std::string_view json_text(ProofStatus status);

struct InstallProofStatus {
  std::int64_t at_unix = 0;
  ProofStatus status = ProofStatus::NoPending;
  ProofHostType host_type = ProofHostType::Unsupported;
  std::string channel;
  std::string chat_id_redacted;
  std::optional<std::string> error;
};

// The six members in order, indented by two, no line feed after the closing brace.
std::string status_file_text(const InstallProofStatus& status);

// Replaces "install-proof-status.json" in `data_dir` whole: written to a ".tmp" sibling with mode
// 0600, flushed to disk, then renamed over it.
std::error_code write_proof_status(const std::filesystem::path& data_dir, const InstallProofStatus& status);

// Up to 6 characters become as many "*"; longer ids keep their first 4 and last 3 around "…".
std::string redact_chat_id(std::string_view chat_id);

// The four lines sent into the chat, without a final line feed.
std::string proof_text(const PendingProof& record, std::string_view hostname, std::string_view chat_id_redacted);

}  // namespace tavrel::agent::install_proof
