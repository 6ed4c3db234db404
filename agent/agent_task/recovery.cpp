#include "agent/agent_task/recovery.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/log/log.hpp"
#include "base/strict_json.hpp"
#include "protocol/task_envelope.hpp"

namespace tavrel::agent::agent_task {

// Named rather than file-local: coroutine frames hold it across a wait.
namespace recovery_detail {

struct Candidate {
  std::string message_id;
  std::string contact_id;
};

}  // namespace recovery_detail

namespace {

using recovery_detail::Candidate;

Result<std::vector<Candidate>> read_candidates(Connection& c, std::int64_t cutoff) {
  const SqlValue values[] = {cutoff};
  return sql::rows<Candidate>(
      c,
      "SELECT m.message_id, m.plaintext_body_encrypted, m.contact_id FROM messages m LEFT JOIN agent_task_events e "
      "ON e.source_message_id = m.message_id WHERE m.content_type = 'Json' AND m.direction = 'incoming' AND "
      "m.plaintext_body_encrypted IS NOT NULL AND e.event_id IS NULL AND m.created_at > ?1 ORDER BY m.created_at",
      values, [](const Statement& s) -> Result<Candidate> {
        auto message_id = s.get<std::string>(0);
        if (!message_id) return fail(std::move(message_id).error());
        auto contact_id = s.get<std::string>(2);
        if (!contact_id) return fail(std::move(contact_id).error());
        return Candidate{std::move(*message_id), std::move(*contact_id)};
      });
}

enum class BodyKind { kEnvelope, kInvalidJson, kNotAgentTask, kAcpInvalid };

// Whether a member name of the top-level object of `text` repeats (the document read with
// RepeatedMembers::kReport).
bool repeats_at_top(const base::json::StrictDocument& document, std::string_view text) {
  const std::size_t root = text.find_first_not_of(" \t\n\r");
  for (const auto& repeated : document.repeated()) {
    if (repeated.object_begin == root) return true;
  }
  return false;
}

// Which counter a body belongs to, before anything is applied. Peer text is read with the
// envelope reader's nesting bound; a repeated member keeps its last value, as the reader of a
// value sees it. For an envelope, `envelope` receives it when applying may use it as it is: that
// is, unless a top-level member repeats, which the applier's own reader of the text refuses.
BodyKind classify(std::string_view body, std::optional<protocol::TrAgentTaskV1Envelope>& envelope,
                  std::string& reason) {
  const std::string_view text = strip_received_markers(body);
  auto document = base::json::read_strict(
      text, {protocol::kTaskEnvelopeMaxDepth, base::json::RepeatedMembers::kReport, {}});
  if (!document) return BodyKind::kInvalidJson;
  const nlohmann::ordered_json& value = document->json();
  const auto marker = value.is_object() ? value.find("tr_agent_task") : value.end();
  if (!value.is_object() || marker == value.end() || !marker->is_string() || marker->get_ref<const std::string&>() != "v1") {
    return BodyKind::kNotAgentTask;
  }
  // The reader with its discriminator check and event-intent gate.
  auto decoded = protocol::task_envelope_from_value(value);
  if (!decoded) {
    reason = decoded.error().text();
    return BodyKind::kAcpInvalid;
  }
  if (!repeats_at_top(*document, text)) envelope = std::move(*decoded);
  return BodyKind::kEnvelope;
}

// Senders found in the contacts table during this scan, each looked up once: candidates come from
// few contacts, and the scan runs before any task of the daemon that could delete one.
using ResolvedSenders = std::unordered_set<std::string>;

boost::asio::awaitable<bool> sender_resolves(AgentCore& core, const std::string& contact_id,
                                             ResolvedSenders& resolved) {
  if (resolved.contains(contact_id)) co_return true;
  auto contact = co_await core.contacts->get_contact(contact_id);
  if (!contact || !*contact) co_return false;
  resolved.insert(contact_id);
  co_return true;
}

// One candidate through fetch, classification, sender look-up and apply; counts into `report`.
boost::asio::awaitable<void> recover_one(AgentCore& core, const Candidate& candidate, ResolvedSenders& resolved,
                                         RecoveryReport& report) {
  const std::string& msg_id = candidate.message_id;
  auto message = co_await core.messaging->get_message(msg_id);
  if (!message) {
    base::log::warn(kRecoveryLogTarget, "B1b: recovery fetch failed",
                    {{"error", message.error().display()}, {"msg_id", msg_id}});
    ++report.errors;
    co_return;
  }
  if (!*message) {
    base::log::debug(kRecoveryLogTarget,
                     "B1b: recovery candidate disappeared between scan and fetch (race with delete?)",
                     {{"msg_id", msg_id}});
    co_return;
  }
  if (!(*message)->body) {
    base::log::debug(kRecoveryLogTarget, "B1b: recovery candidate has no plaintext_body (legacy or pre-decrypt row)",
                     {{"msg_id", msg_id}});
    co_return;
  }
  std::string& body = *(*message)->body;
  std::optional<protocol::TrAgentTaskV1Envelope> envelope;
  std::string reason;
  switch (classify(body, envelope, reason)) {
    case BodyKind::kInvalidJson:
      ++report.skipped_invalid_json;
      co_return;
    case BodyKind::kNotAgentTask:
      ++report.skipped_non_agent_task;
      co_return;
    case BodyKind::kAcpInvalid:
      base::log::debug(kRecoveryLogTarget, "B1b: recovery skipping ACP-invalid envelope",
                       {{"msg_id", msg_id}, {"reason", reason}});
      ++report.skipped_acp_invalid;
      co_return;
    case BodyKind::kEnvelope:
      break;
  }
  if (!co_await sender_resolves(core, candidate.contact_id, resolved)) {
    base::log::warn(kRecoveryLogTarget, "B1b: recovery cannot resolve sender contact; skipping",
                    {{"msg_id", msg_id}, {"contact_id", candidate.contact_id}});
    ++report.errors;
    co_return;
  }
  // Two statements rather than one conditional expression: a co_await inside ?: is not safe with
  // every compiler.
  std::optional<Result<ApplyOutcome>> applied;
  if (envelope) {
    applied = co_await apply_envelope(*core.db, *core.clock, candidate.contact_id, msg_id, std::move(body),
                                      std::move(*envelope));
  } else {
    applied = co_await apply_event(*core.db, *core.clock, candidate.contact_id, msg_id, body);
  }
  if (!*applied) {
    base::log::warn(kRecoveryLogTarget, "B1b: recovery apply_event failed",
                    {{"error", applied->error().display()}, {"msg_id", msg_id}});
    ++report.errors;
    co_return;
  }
  ++report.dispatched;
}

}  // namespace

boost::asio::awaitable<Result<RecoveryReport>> run_receive_side_recovery(AgentCore& core) {
  RecoveryReport report;
  report.cutoff_unix_secs = store_now(*core.clock) - kRecoveryWindowSeconds;
  const std::int64_t cutoff = report.cutoff_unix_secs;
  auto query = sql::on_db_owned(core.db, [cutoff](Connection& c) { return read_candidates(c, cutoff); });
  auto candidates = co_await std::move(query);
  if (!candidates) co_return fail(std::move(candidates).error());
  ResolvedSenders resolved;
  for (const Candidate& candidate : *candidates) co_await recover_one(core, candidate, resolved, report);
  co_return report;
}

}  // namespace tavrel::agent::agent_task
