#pragma once
// The hand-off of a proof text: the OpenClaw command line for OpenClaw hosts, a queue file for
// Hermes hosts; and the machine's host name printed in the text. Blocking: children are waited for
// on the calling thread (run on the blocking pool).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "agent/install_proof/pending.hpp"
#include "base/env.hpp"

namespace tavrel::agent::install_proof {

struct DeliveredOk {};
struct HostUnsupported {};
struct ProofTimedOut {
  std::chrono::seconds limit;
};
struct ProofExited {
  std::int32_t code = -1;
  std::string detail;
};
struct OpenclawBinMissing {};
struct HermesQueueWrite {
  std::string error;
};
using DeliveryOutcome =
    std::variant<DeliveredOk, HostUnsupported, ProofTimedOut, ProofExited, OpenclawBinMissing, HermesQueueWrite>;

// The status record's "error" text of a failed outcome; empty for success and HostUnsupported.
std::string delivery_error_text(const DeliveryOutcome& outcome);

// Whether a decoded output stream shows that OpenClaw sent the message despite a non-zero exit.
bool shows_success_marker(std::string_view output);

// Runs `openclaw_bin message send --channel C --target ID --message TEXT`. At `limit` the child's
// process group is killed and reaped, so that the next pass does not find it still running.
DeliveryOutcome send_via_openclaw(const PendingProof& record, const std::string& text, std::chrono::seconds limit);

// Appends one compact JSON line to "install-proof-queue.jsonl" in `data_dir`.
DeliveryOutcome append_hermes_queue(const std::filesystem::path& data_dir, const PendingProof& record,
                                    const std::string& text, std::int64_t now_unix);

// HOSTNAME, COMPUTERNAME, the trimmed `hostname_file`, then the `hostname` command (5 s at most),
// else "unknown-host".
std::string resolve_proof_hostname(const base::EnvReader& env, const std::filesystem::path& hostname_file);

}  // namespace tavrel::agent::install_proof
