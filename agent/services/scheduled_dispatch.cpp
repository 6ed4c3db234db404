/*
 * Keeps texts encrypted in the database until they fall due, then decrypts and sends them.
 * schedule_message inserts a 'pending' row and cancel_scheduled_message deletes one that is still
 * pending. The loop behind run_scheduled_dispatch owns one ScheduledDispatcher and calls sweep,
 * which reads the due rows, sends them one after another and records each result through mark.
 * Results whose UPDATE failed stay in the dispatcher's unwritten_ map, so the same dispatcher has
 * to serve every sweep of the loop.
 */
#include "agent/services/scheduled_dispatch.hpp"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/services/sealed_blob.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kScheduledDispatchTarget = "tavrel_agent::services::scheduled_dispatch";
// Associated data for both sealing and opening. The two must be the same bytes, so changing this
// text would make rows already stored fail to decrypt and end up 'failed'.
constexpr std::string_view kBodyPurpose = "msg-body";

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace scheduled_dispatch_detail {

struct DueRow {
  std::string schedule_id;
  std::string contact_id;
  Blob sealed;
  std::int64_t send_at = 0;
};

}  // namespace scheduled_dispatch_detail

namespace {

using scheduled_dispatch_detail::DueRow;

// Columns are read by position, so their order must follow the SELECT in sweep. The first column
// that cannot be read returns its error instead of a row.
Result<DueRow> read_due(const Statement& s) {
  DueRow r;
  auto id = s.get<std::string>(0);
  if (!id) return fail(id.error());
  auto contact = s.get<std::string>(1);
  if (!contact) return fail(contact.error());
  auto blob = s.get<Blob>(2);
  if (!blob) return fail(blob.error());
  auto at = s.get<std::int64_t>(3);
  if (!at) return fail(at.error());
  r.schedule_id = std::move(*id);
  r.contact_id = std::move(*contact);
  r.sealed = std::move(*blob);
  r.send_at = *at;
  return r;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> schedule_message(AgentCore& core, std::string contact_id, std::string text,
                                                             std::int64_t send_at) {
  if (contact_id.empty()) co_return fail(AgentError(AgentErrorKind::kMessaging, "missing contact_id"));
  std::vector<std::uint8_t> sealed;
  {
    auto key = core.keystore->load_master_key();  // wiped when it leaves this scope
    if (!key) {
      co_return fail(AgentError(AgentErrorKind::kMessaging, "keystore unavailable: " + key.error().display()));
    }
    auto blob = seal_blob(key->span(), text_bytes(text), text_bytes(kBodyPurpose));
    if (!blob) co_return fail(std::move(blob).error());
    sealed = std::move(*blob);
  }
  std::string schedule_id = base::uuid_v7().to_string();
  const auto created_at = static_cast<std::int64_t>(core.clock->unix_seconds_now());
  // The lambda refers to this coroutine's locals, so the job has to be awaited before they go out
  // of scope.
  auto insert = sql::on_db_owned(core.db, [&](Connection& c) -> Result<void> {
    const SqlValue v[] = {schedule_id, contact_id, Blob(sealed), send_at, created_at};
    if (auto r = c.execute("INSERT INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, "
                           "send_at, status, created_at, attempts) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, 0)",
                           v);
        !r) {
      return fail(std::move(r).error());
    }
    return {};
  });
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return fail(std::move(inserted).error());
  co_return schedule_id;
}

boost::asio::awaitable<Result<std::uint64_t>> cancel_scheduled_message(AgentCore& core, std::string schedule_id) {
  if (schedule_id.empty()) co_return fail(AgentError(AgentErrorKind::kMessaging, "missing schedule_id"));
  auto remove = sql::on_db_owned(core.db, [&](Connection& c) {
    const SqlValue v[] = {schedule_id};
    // Matching the status as well leaves 'sent' and 'failed' rows alone; for those the count is 0.
    return c.execute("DELETE FROM scheduled_messages WHERE schedule_id = ?1 AND status = 'pending'", v);
  });
  co_return co_await std::move(remove);
}

// An UPDATE that matches no row still succeeds, with a count of 0, so mark takes a vanished row as
// written and stops retrying it.
boost::asio::awaitable<Result<std::uint64_t>> ScheduledDispatcher::write_mark(const std::string& schedule_id,
                                                                              const Outcome& outcome) {
  auto update = sql::on_db_owned(core_.db, [&](Connection& c) {
    if (outcome.sent) {
      const SqlValue v[] = {schedule_id};
      return c.execute("UPDATE scheduled_messages SET status = 'sent' WHERE schedule_id = ?1", v);
    }
    const SqlValue v[] = {schedule_id, outcome.last_error};
    // 'failed' takes the row out of sweep's query, so a send that failed is not tried again;
    // attempts goes from the inserted 0 to 1.
    return c.execute(
        "UPDATE scheduled_messages SET status = 'failed', attempts = attempts + 1, last_error = ?2 WHERE schedule_id = ?1",
        v);
  });
  co_return co_await std::move(update);
}

boost::asio::awaitable<void> ScheduledDispatcher::mark(const std::string& schedule_id, const Outcome& outcome) {
  auto written = co_await write_mark(schedule_id, outcome);
  if (written) {
    unwritten_.erase(schedule_id);
    co_return;
  }
  // The message already went out (or failed for good): keep the outcome so that no later sweep
  // sends it again while the row still reads 'pending'.
  base::log::warn(kScheduledDispatchTarget, "scheduled dispatch: status update failed; will retry",
                  {{"schedule_id", schedule_id}, {"error", written.error().display()}});
  unwritten_[schedule_id] = outcome;
}

boost::asio::awaitable<void> ScheduledDispatcher::sweep() {
  // One timestamp serves both the due query and the purge; a row that falls due while this sweep
  // is running waits for the next one.
  const auto now = static_cast<std::int64_t>(core_.clock->unix_seconds_now());
  std::uint64_t sent = 0, failed = 0, cleaned = 0;

  auto query = sql::on_db_owned(core_.db, [&](Connection& c) {
    const SqlValue v[] = {now};
    return sql::rows<DueRow>(c,
                             "SELECT schedule_id, target_contact_id, plaintext_body_encrypted, send_at FROM "
                             "scheduled_messages WHERE status = 'pending' AND send_at <= ?1 ORDER BY send_at ASC",
                             v, read_due);
  });
  auto rows = co_await std::move(query);
  if (!rows) {
    base::log::warn(kScheduledDispatchTarget, "scheduled dispatch: query failed", {{"error", rows.error().display()}});
    co_return;
  }
  const std::uint64_t scanned = rows->size();

  // Without the key no row is judged: all stay 'pending' for a later sweep. This return also comes
  // before the retries of earlier marks and before the purge.
  auto key = core_.keystore->load_master_key();
  if (!key) {
    base::log::warn(kScheduledDispatchTarget, "scheduled dispatch: keystore unavailable; aborting sweep",
                    {{"error", key.error().display()}});
    co_return;
  }

  // Outcomes of earlier sweeps whose mark did not land: their rows are not sent again.
  std::set<std::string> settled;
  // The ids are copied first because mark erases from unwritten_, which would invalidate an
  // iterator standing on that entry.
  for (const auto& entry : unwritten_) settled.insert(entry.first);
  for (const std::string& id : settled) {
    // A copy, since mark takes the outcome by reference and may erase the map entry that held it.
    const Outcome outcome = unwritten_[id];
    co_await mark(id, outcome);
  }

  for (DueRow& row : *rows) {
    // settled was filled before the retries, so a row whose mark has only just landed is skipped
    // too: rows was read earlier and still lists it as pending.
    if (settled.contains(row.schedule_id)) continue;
    // 24 bytes is the nonce at the front of a sealed blob. A 23-byte value fails here; from 24
    // bytes on, a missing or wrong tag is left to the decryption below.
    if (row.sealed.size() < 24) {
      base::log::warn(kScheduledDispatchTarget, "scheduled dispatch: ciphertext shorter than nonce; marking failed",
                      {{"schedule_id", row.schedule_id}});
      const Outcome outcome{false, "ciphertext too short"};
      co_await mark(row.schedule_id, outcome);
      ++failed;
      continue;
    }
    auto opened = open_sealed_blob(key->span(), row.sealed, text_bytes(kBodyPurpose));
    if (!opened) {
      base::log::error(kScheduledDispatchTarget, "scheduled dispatch: AEAD decrypt failed; marking failed",
                       {{"schedule_id", row.schedule_id}, {"error", opened.error().display()}});
      const Outcome outcome{false, "aead decrypt failed"};
      co_await mark(row.schedule_id, outcome);
      ++failed;
      continue;
    }
    std::string text(opened->begin(), opened->end());
    // The plaintext now exists twice. This buffer is zeroed as soon as the copy is made, text only
    // after the send and its mark; sodium_memzero is used because a plain memset may be optimised
    // away.
    sodium_memzero(opened->data(), opened->size());
    // Named arguments: no temporary with a destructor may span the suspension (a g++ 12 fault).
    std::string contact_id = row.contact_id;
    // Each send is awaited before the next row is opened, which keeps the messages in send_at
    // order. A failure marks only its own row and the loop goes on.
    auto result = co_await send_message(core_, std::move(contact_id), text, protocol::ContentKind::Text);
    if (result) {
      base::log::info(kScheduledDispatchTarget, "scheduled dispatch: message sent",
                      {{"schedule_id", row.schedule_id}, {"contact_id", row.contact_id}});
      const Outcome outcome{true, {}};
      co_await mark(row.schedule_id, outcome);
      ++sent;
    } else {
      base::log::error(
          kScheduledDispatchTarget, "scheduled dispatch: send failed",
          {{"schedule_id", row.schedule_id}, {"contact_id", row.contact_id}, {"error", result.error().display()}});
      const Outcome outcome{false, result.error().display()};
      co_await mark(row.schedule_id, outcome);
      ++failed;
    }
    sodium_memzero(text.data(), text.size());
  }

  // Runs after the marks, and age counts from send_at rather than from the sending, so a long
  // overdue message can be sent and its row removed in the same sweep. With now = 10000 the limit
  // is 6400: a final row with send_at 6400 goes, one with 6401 stays.
  auto purge = sql::on_db_owned(core_.db, [&](Connection& c) {
    std::uint64_t removed = 0;
    const SqlValue v[] = {now - kScheduledPurgeAfterSeconds};
    // A DELETE that fails adds nothing to the count, and its rows match again at the next sweep.
    if (auto r = c.execute("DELETE FROM scheduled_messages WHERE status IN ('sent', 'failed') AND send_at <= ?1", v)) {
      removed += *r;
    }
    if (auto r = c.execute("DELETE FROM scheduled_messages WHERE status = 'cancelled'")) removed += *r;
    return removed;
  });
  cleaned = co_await std::move(purge);

  // Sweeps that changed nothing log no summary. scanned includes the rows skipped as settled, so
  // it can exceed sent plus failed.
  if (sent != 0 || failed != 0 || cleaned != 0) {
    base::log::info(kScheduledDispatchTarget, "scheduled dispatch sweep complete",
                    {{"scanned", scanned}, {"sent", sent}, {"failed", failed}, {"cleaned", cleaned}});
  }
}

namespace {

boost::asio::awaitable<void> dispatch_loop(AgentCore& core, base::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Clock& clock = *core.clock;
  // Declared outside the loop so that unwritten_ carries over between sweeps; a new dispatcher
  // each time would forget which 'pending' rows have already been sent.
  ScheduledDispatcher dispatcher(core);
  for (;;) {
    co_await dispatcher.sweep();
    auto woke = co_await (clock.sleep_for(std::chrono::seconds(kScheduledSweepSeconds)) || shutdown.cancelled());
    // Index 0 is the timer, index 1 the shutdown token. The wait begins when a sweep ends, so
    // after a 10 s sweep the next one starts 40 s after the last start.
    if (woke.index() == 1) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> run_scheduled_dispatch(AgentCore& core, base::CancellationToken shutdown) {
  // The loop races its wait against shutdown, so the whole loop runs on a strand.
  auto on_strand = base::on_strand(dispatch_loop(core, std::move(shutdown)));
  co_await std::move(on_strand);
}

}  // namespace tavrel::agent
