/*
 * Hands a proof text to the host's messaging and finds the name of the machine it comes from. One
 * path runs a child process and judges it by time-out, exit code and output; the other appends a
 * line to a queue file. Both report through the same variant, which a separate function turns into
 * error text. The host name comes from a chain of sources in which an empty string means that the
 * next one is tried.
 */
#include "agent/install_proof/delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::install_proof {
namespace {

constexpr std::string_view kProofLogTarget = "tavrel_agent::install_proof";
constexpr auto kHostnameLimit = std::chrono::seconds(5);

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlank);
  // Blank text has to leave here: substr() with npos as its start would throw. Past this point a
  // last non-blank character is sure to exist.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The first `n` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    std::uint32_t cp = 0;
    // A length of 0 marks an invalid byte, which counts as one character. For "né!" and n = 2 the
    // steps are 1 and 2 bytes, so the cut falls at byte 3, never inside a sequence.
    const std::size_t len = base::utf8_sequence_length(begin + i, end, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

std::string hostname_from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  // Invalid UTF-8 counts as no name at all, unlike the command's output below, which is decoded
  // lossily.
  if (!base::is_valid_utf8(text)) return {};
  return std::string(trim_whitespace(text));
}

std::string hostname_from_command() {
  base::ChildSpec spec;
  spec.program = "hostname";
  spec.stderr_spec.capture = false;
  spec.time_limit = kHostnameLimit;
  const auto outcome = base::run_child_blocking(std::move(spec));
  // A start failure, a bad exit and a time-out all become the empty string, so the caller needs
  // just one test.
  if (!outcome || !outcome->succeeded() || outcome->timed_out) return {};
  return std::string(trim_whitespace(base::to_utf8_lossy(outcome->out.bytes)));
}

}  // namespace

// Tries the alternatives that carry an error in turn. ProofExited{2, "bad target"} gives "openclaw
// subprocess exited with status 2: bad target".
std::string delivery_error_text(const DeliveryOutcome& outcome) {
  if (const auto* timed_out = std::get_if<ProofTimedOut>(&outcome)) {
    return "openclaw subprocess timed out after " + std::to_string(timed_out->limit.count()) + "s";
  }
  if (const auto* exited = std::get_if<ProofExited>(&outcome)) {
    return "openclaw subprocess exited with status " + std::to_string(exited->code) + ": " + exited->detail;
  }
  if (std::holds_alternative<OpenclawBinMissing>(outcome)) {
    return "openclaw_bin not provided in pending file (v1 schema or absent)";
  }
  if (const auto* queue = std::get_if<HermesQueueWrite>(&outcome)) return "hermes queue write failed: " + queue->error;
  return {};
}

// A plain substring search in two rounds: the first markers must match in case, the second are
// sought in an ASCII-lowered copy, so "Delivered" counts too. Markers of the second list must
// therefore be written in lower case.
bool shows_success_marker(std::string_view output) {
  for (const std::string_view marker : {"Sent via", "Message ID:", "message_id:"}) {
    if (output.find(marker) != std::string_view::npos) return true;
  }
  const std::string folded = base::ascii_lower(output);
  for (const std::string_view marker : {"delivered", "\"success\": true", "'success': true"}) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return false;
}

DeliveryOutcome send_via_openclaw(const PendingProof& record, const std::string& text, std::chrono::seconds limit) {
  if (!record.openclaw_bin || record.openclaw_bin->empty()) return OpenclawBinMissing{};
  base::ChildSpec spec;
  spec.program = *record.openclaw_bin;
  spec.args = {"message", "send", "--channel", record.channel, "--target", record.chat_id, "--message", text};
  spec.time_limit = limit;
  spec.kill_grace = base::Nanos{0};
  const auto outcome = base::run_child_blocking(std::move(spec));
  // A child that could not be run has no exit status, so -1 stands in for it and the detail is the
  // runner's own message.
  if (!outcome) return ProofExited{-1, outcome.error().message};
  // Tested before the exit code and the markers, so a child stopped at the limit is reported as
  // timed out whatever it had printed.
  if (outcome->timed_out) return ProofTimedOut{limit};
  if (outcome->exit_code == 0) return DeliveredOk{};
  const std::int32_t code = outcome->exit_code.value_or(-1);
  const std::string out = base::to_utf8_lossy(outcome->out.bytes);
  const std::string err = base::to_utf8_lossy(outcome->err.bytes);
  // Either stream may carry the marker. The whole decoded text is searched; only the copies for
  // the log and the error detail are shortened.
  if (shows_success_marker(out) || shows_success_marker(err)) {
    base::log::warn(kProofLogTarget,
                    "openclaw subprocess exited non-zero but stdout shows success marker \u2014 treating as delivered "
                    "(likely OpenClaw config-validation warnings; clean up stale plugin entries to silence)",
                    {{"exit_code", code}, {"stderr_tail", first_characters(err, 256)}});
    return DeliveredOk{};
  }
  return ProofExited{code, first_characters(err, 512)};
}

DeliveryOutcome append_hermes_queue(const std::filesystem::path& data_dir, const PendingProof& record,
                                    const std::string& text, std::int64_t now_unix) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["channel"] = record.channel;
  entry["target"] = record.channel + ":" + record.chat_id;
  entry["chat_id"] = record.chat_id;
  entry["message"] = text;
  entry["purpose"] = "install_proof";
  entry["issued_at_unix"] = now_unix;
  // dump() without an indent escapes line feeds inside strings, so each entry stays on one line
  // even when the message has several. It throws on invalid UTF-8, so the strings must be valid by
  // now.
  const std::string line = entry.dump() + "\n";
  const auto path = data_dir / "install-proof-queue.jsonl";
  // O_APPEND puts each write at the current end of the file, after entries already queued. Mode
  // 0600 matters only when this call creates the file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  auto failure = [] {
    // errno is saved first because the string work after it may change it; call this right after
    // the failing system call.
    const int error = errno;
    return HermesQueueWrite{std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"};
  };
  if (!fd) return failure();
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    // write() may take fewer bytes than asked, so the loop drops what was written and goes on with
    // the remainder.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return DeliveredOk{};
}

// Environment values are returned untrimmed, and an empty one counts as unset. The command comes
// last among the sources, so a child is started only when the cheaper ones gave nothing.
std::string resolve_proof_hostname(const base::EnvReader& env, const std::filesystem::path& hostname_file) {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto value = base::utf8_env(env, name); value && !value->empty()) return *value;
  }
  if (auto from_file = hostname_from_file(hostname_file); !from_file.empty()) return from_file;
  if (auto from_command = hostname_from_command(); !from_command.empty()) return from_command;
  return "unknown-host";
}

}  // namespace tavrel::agent::install_proof
