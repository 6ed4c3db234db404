/*
 * Runs one pass over a data directory: takes the directory's mutex, reads the pending record,
 * sends the proof text by the route for its host type, writes the status file and then removes the
 * record if the hand-off succeeded. Without a record, the pass may refresh an existing status file
 * but leaves a real outcome alone. In memory, passes share the table of mutexes; what one pass
 * leaves for the next lies in the pending and status files.
 */
#include "agent/install_proof/dispatch.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "agent/install_proof/delivery.hpp"
#include "agent/install_proof/pending.hpp"
#include "agent/install_proof/status.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"

namespace tavrel::agent::install_proof {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kDispatchLogTarget = "tavrel_agent::install_proof";

// The mutex of one data directory's passes; entries live as long as the process.
std::shared_ptr<std::mutex> pass_guard_for(const fs::path& data_dir) {
  static std::mutex table_lock;
  static std::map<fs::path, std::shared_ptr<std::mutex>> guards;
  std::error_code ec;
  // Different spellings of one directory, such as a path through a symbolic link, must reach the
  // same mutex, so the key is the resolved path. If resolving fails, the absolute path serves
  // instead.
  fs::path key = fs::weakly_canonical(data_dir, ec);
  if (ec) key = fs::absolute(data_dir, ec);
  // Covers the table only. The caller locks the returned mutex after this lock is gone, so a long
  // pass over one directory does not hold up others.
  std::lock_guard lock(table_lock);
  auto& guard = guards[key];
  // operator[] has just inserted a null pointer if the directory is new.
  if (!guard) guard = std::make_shared<std::mutex>();
  return guard;
}

std::int64_t now_unix(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Whether the status text records one of the four outcomes of a pass that had a record.
bool records_real_outcome(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // `"status":` with at most one space, then one of the outcomes in quotes, anywhere in the text.
  constexpr std::string_view kKey = "\"status\":";
  // Written in lower case because they are compared with the folded text: "Status": "Queued" in
  // the file matches as "status": "queued". The text is not parsed, so JSON that is damaged
  // elsewhere can still match.
  constexpr std::string_view kOutcomes[] = {"\"delivered\"", "\"failed\"", "\"host_unsupported\"", "\"queued\""};
  const std::string_view view(folded);
  for (std::size_t at = view.find(kKey); at != std::string_view::npos; at = view.find(kKey, at + 1)) {
    std::string_view rest = view.substr(at + kKey.size());
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    for (const auto outcome : kOutcomes) {
      if (rest.starts_with(outcome)) return true;
    }
  }
  return false;
}

// Reached also on passes after a successful one, whose record has been removed. Without the
// outcome test such a pass would replace the recorded delivery with a default status. A missing
// status file is not created; one that can't be opened or holds no real outcome is rewritten.
void no_pending_branch(const fs::path& data_dir, const base::Clock& clock) {
  const auto status_path = data_dir / "install-proof-status.json";
  std::error_code ec;
  if (!fs::exists(status_path, ec) || ec) return;
  std::ifstream in(status_path, std::ios::binary);
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.good() || in.eof()) {
      if (records_real_outcome(bytes.str())) return;
    }
  }
  InstallProofStatus status;
  status.at_unix = now_unix(clock);
  (void)write_proof_status(data_dir, status);
}

// For Hermes a success means only that the line is in the queue file, hence Queued and not
// Delivered. Alternatives not named here count as Failed, so a new non-failure outcome needs its
// own test.
ProofStatus status_of(const DeliveryOutcome& outcome, ProofHostType host_type) {
  if (std::holds_alternative<DeliveredOk>(outcome)) {
    return host_type == ProofHostType::Hermes ? ProofStatus::Queued : ProofStatus::Delivered;
  }
  if (std::holds_alternative<HostUnsupported>(outcome)) return ProofStatus::HostUnsupported;
  return ProofStatus::Failed;
}

DeliveryOutcome route(const fs::path& data_dir, const PendingProof& record, const std::string& text,
                      const base::Clock& clock, const InstallProofOptions& options) {
  switch (record.host_type) {
    case ProofHostType::Openclaw: return send_via_openclaw(record, text, options.openclaw_limit);
    case ProofHostType::Hermes: return append_hermes_queue(data_dir, record, text, now_unix(clock));
    case ProofHostType::Unsupported: break;
  }
  base::log::warn(kDispatchLogTarget,
                  "install_proof: host_type=unsupported \u2014 A-class fall-back to C-class chatbox_contract only "
                  "(ADR-041 known boundary)");
  return HostUnsupported{};
}

void deliver(const fs::path& data_dir, const fs::path& pending_path, const PendingProof& record,
             const base::Clock& clock, const InstallProofOptions& options) {
  // The log entry, the proof text and the status file get this redacted form; only the route below
  // uses the full id from the record.
  const std::string redacted = redact_chat_id(record.chat_id);
  const std::string hostname = resolve_proof_hostname(options.env, options.hostname_file);
  const std::string text = proof_text(record, hostname, redacted);
  base::log::info(kDispatchLogTarget, "install_proof: dispatching A-class proof string",
                  {{"host_type", log_text(record.host_type)},
                   {"channel", record.channel},
                   {"chat_id_redacted", redacted},
                   {"hostname", hostname},
                   {"issued_at", record.issued_at}});
  const DeliveryOutcome outcome = route(data_dir, record, text, clock, options);
  InstallProofStatus status;
  // The clock is read after the route returns, so the time is that of the outcome, not of the
  // start, which may lie a full time limit earlier.
  status.at_unix = now_unix(clock);
  status.status = status_of(outcome, record.host_type);
  status.host_type = record.host_type;
  status.channel = record.channel;
  status.chat_id_redacted = redacted;
  if (status.status == ProofStatus::Failed) status.error = delivery_error_text(outcome);
  (void)write_proof_status(data_dir, status);
  // The status is written before this point, so the outcome is on disk before the record goes.
  // Failed and unsupported records stay in place and are taken up again by the next pass.
  if (!std::holds_alternative<DeliveredOk>(outcome)) return;
  std::error_code ec;
  // remove() returns false without setting `ec` when the file is already gone, which is why the
  // log entry needs a text of its own for that case.
  if (!fs::remove(pending_path, ec) || ec) {
    base::log::warn(kDispatchLogTarget,
                    "install_proof: delivered but could not remove pending file \u2014 daemon will retry on next boot "
                    "(idempotent)",
                    {{"error", ec ? ec.message() : std::string("No such file or directory")},
                     {"path", pending_path.string()}});
  }
}

}  // namespace

void dispatch_install_proof(const fs::path& data_dir, const base::Clock& clock, const InstallProofOptions& options) {
  const auto guard = pass_guard_for(data_dir);
  // Held to the end of the function, the wait for a child included. `guard` is declared first, so
  // the mutex outlives the lock on it.
  std::unique_lock pass(*guard, std::try_to_lock);
  if (!pass.owns_lock()) return;
  const auto pending_path = data_dir / "install-proof-pending.json";
  auto pending = read_pending_proof(pending_path);
  // The string alternative is the read error. It is only logged: the status file and the pending
  // file stay as they are.
  if (const auto* error = std::get_if<std::string>(&pending)) {
    base::log::error(kDispatchLogTarget, "install_proof: pending file present but unreadable", {{"error", *error}});
    return;
  }
  if (std::holds_alternative<PendingAbsent>(pending)) {
    no_pending_branch(data_dir, clock);
    return;
  }
  deliver(data_dir, pending_path, std::get<PendingProof>(pending), clock, options);
}

}  // namespace tavrel::agent::install_proof
