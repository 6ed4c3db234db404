/*
 * Builds the texts of an install-proof pass and puts its outcome on disk. An InstallProofStatus
 * becomes JSON text, is written in full to a staging file and only then takes the target's name,
 * so a reader of that name finds a whole record. Neither the record nor the proof text shortens
 * the chat id by itself: the caller passes the form that redact_chat_id returned.
 */
#include "agent/install_proof/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::install_proof {
namespace {

// write may accept fewer bytes than asked, so each round drops the accepted prefix and offers the
// rest. An empty text succeeds without a system call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return base::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The characters (Unicode scalar values) of a UTF-8 text, each as its bytes.
std::vector<std::string_view> characters_of(std::string_view text) {
  // The views point into `text` and are valid only while its buffer lives.
  std::vector<std::string_view> out;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(begin + i, end, cp);
    // A length of 0 would stall the loop, so such a byte counts as one character of its own.
    if (len == 0) len = 1;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string_view json_text(ProofStatus status) {
  switch (status) {
    case ProofStatus::Delivered: return "delivered";
    case ProofStatus::Queued: return "queued";
    case ProofStatus::Failed: return "failed";
    case ProofStatus::HostUnsupported: return "host_unsupported";
    case ProofStatus::NoPending: break;
  }
  return "no_pending";
}

std::string status_file_text(const InstallProofStatus& status) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the members by
  // name.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["at_unix"] = status.at_unix;
  record["status"] = json_text(status.status);
  record["host_type"] = json_text(status.host_type);
  record["channel"] = status.channel;
  record["chat_id_redacted"] = status.chat_id_redacted;
  record["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  // The strings must be valid UTF-8, since dump throws on other bytes under its default error
  // handler.
  return record.dump(2);
}

std::error_code write_proof_status(const std::filesystem::path& data_dir, const InstallProofStatus& status) {
  const auto target = data_dir / "install-proof-status.json";
  auto staging = target;
  staging += ".tmp";
  base::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::last_os_error();
  // The mode given to open counts only when the file is created, so a leftover staging file gets
  // its mode here.
  if (::fchmod(fd.get(), 0600) != 0) return base::last_os_error();
  if (auto written = write_all(fd.get(), status_file_text(status))) return written;
  // Flushing must come before the rename, or a crash could leave the final name on a file whose
  // data never reached the disk.
  if (::fsync(fd.get()) != 0) return base::last_os_error();
  fd.reset();
  if (::rename(staging.c_str(), target.c_str()) != 0) return base::last_os_error();
  return {};
}

std::string redact_chat_id(std::string_view chat_id) {
  const auto characters = characters_of(chat_id);
  const std::size_t n = characters.size();
  // Below 7 characters the first 4 and last 3 would overlap. With 10, "1234567890" becomes
  // "1234…890".
  if (n <= 6) return std::string(n, '*');
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) out += characters[i];
  out += "\u2026";
  for (std::size_t i = n - 3; i < n; ++i) out += characters[i];
  return out;
}

std::string proof_text(const PendingProof& record, std::string_view hostname, std::string_view chat_id_redacted) {
  std::string text = "Tavrel install proof: TR-INSTALL-" + record.token;
  text += "\nhost: ";
  text += hostname;
  text += "\nchat: ";
  text += chat_id_redacted;
  text += "  issued_at: " + std::to_string(record.issued_at);
  text +=
      "\nnote: this confirms Tavrel was installed on the host above; if you did not just run install.sh / "
      "install.ps1 here, ignore.";
  return text;
}

}  // namespace tavrel::agent::install_proof
