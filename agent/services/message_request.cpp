/*
 * Lists and resolves the rows of `message_requests`, and screens intro texts for spam without
 * touching the database. Queries and updates run as jobs handed to the database helpers, and full
 * rows come back through read_request. Accepting, rejecting and bulk blocking change a row only
 * while it is pending, so the first of them to reach it decides. block_request is the exception:
 * it overrides any status and also records the sender in `blocked_mailboxes`, both in one
 * transaction.
 */
#include "agent/services/message_request.hpp"

#include <array>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/unicode_text.hpp"

namespace tavrel::agent {

namespace asio = boost::asio;

// These words are what the status column stores, and the SQL below spells them out again, so a
// changed word has to change in both places. The return after the switch covers a value outside
// the enum.
std::string_view message_request_status_text(MessageRequestStatus status) {
  switch (status) {
    case MessageRequestStatus::Pending:
      return "pending";
    case MessageRequestStatus::Accepted:
      return "accepted";
    case MessageRequestStatus::Rejected:
      return "rejected";
    case MessageRequestStatus::Blocked:
      return "blocked";
  }
  return "pending";
}

// "pending" has no test of its own: it takes the fallback, as does any text that is not
// recognised.
MessageRequestStatus message_request_status_from_text(std::string_view text) {
  if (text == "accepted") return MessageRequestStatus::Accepted;
  if (text == "rejected") return MessageRequestStatus::Rejected;
  if (text == "blocked") return MessageRequestStatus::Blocked;
  return MessageRequestStatus::Pending;
}

// The checks run from missing to blank to short to keyword, and the first that applies gives the
// verdict.
SpamVerdict screen_intro(const std::optional<std::string>& intro_text) {
  using Kind = SpamVerdict::Kind;
  if (!intro_text) return {Kind::WeakIntro, "no intro text"};
  if (trim_unicode_whitespace(*intro_text).empty()) return {Kind::WeakIntro, "empty intro text"};
  // size() counts bytes, not characters: "hi" is 2 and too short, while a single Chinese character
  // is 3 in UTF-8 and goes on to the keywords.
  if (intro_text->size() < 3) return {Kind::WeakIntro, "intro too short"};
  // Only the intro is passed through spam_screen_lower, so a new keyword must already be written
  // in the form that function returns.
  static constexpr std::array<std::string_view, 10> kKeywords = {
      "免费", "优惠", "点击链接", "加微信", "代理", "兼职", "free", "click here", "limited offer", "act now"};
  const std::string lowered = spam_screen_lower(*intro_text);
  // The verdict names the first match in list order, not in text order: "act now for free" reports
  // "spam pattern: free".
  for (std::string_view keyword : kKeywords) {
    if (lowered.find(keyword) != std::string::npos) return {Kind::SpamPattern, "spam pattern: " + std::string(keyword)};
  }
  return {};
}

namespace {

// Columns are fetched by name, so the column order behind SELECT * does not matter. The first
// column that cannot be read fails the whole row, and `r` is filled only after all of them
// succeeded.
Result<MessageRequestRow> read_request(const Statement& s) {
  MessageRequestRow r;
  auto id = sql::get<std::string>(s, "request_id");
  if (!id) return fail(id.error());
  auto mailbox = sql::get<std::string>(s, "sender_mailbox");
  if (!mailbox) return fail(mailbox.error());
  auto name = sql::get<std::optional<std::string>>(s, "sender_display_name");
  if (!name) return fail(name.error());
  auto intro = sql::get<std::optional<std::string>>(s, "intro_text");
  if (!intro) return fail(intro.error());
  auto status = sql::get<std::string>(s, "status");
  if (!status) return fail(status.error());
  auto created = sql::get<std::int64_t>(s, "created_at");
  if (!created) return fail(created.error());
  auto resolved = sql::get<std::optional<std::int64_t>>(s, "resolved_at");
  if (!resolved) return fail(resolved.error());
  r.request_id = std::move(*id);
  r.sender_mailbox = std::move(*mailbox);
  r.sender_display_name = std::move(*name);
  r.intro_text = std::move(*intro);
  r.status = message_request_status_from_text(*status);
  r.created_at = *created;
  r.resolved_at = *resolved;
  return r;
}

// The public methods take their arguments by value so that the coroutine frame owns them. The jobs
// capture them by reference, which holds because the frame stays suspended in co_await until the
// job is done.
class SqliteMessageRequestService final : public MessageRequestService {
 public:
  SqliteMessageRequestService(std::shared_ptr<Database> db, const base::Clock& clock)
      : db_(std::move(db)), clock_(clock) {}

  Async<std::vector<MessageRequestRow>> list_requests(std::optional<std::string> status) override {
    auto job = [&status](Connection& c) {
      if (!status) {
        return sql::rows<MessageRequestRow>(c, "SELECT * FROM message_requests ORDER BY created_at DESC", {},
                                            read_request);
      }
      // The filter is bound as a parameter and compared as it stands, so a text that no row
      // carries gives an empty list, not an error.
      const SqlValue v[] = {*status};
      return sql::rows<MessageRequestRow>(
          c, "SELECT * FROM message_requests WHERE status = ?1 ORDER BY created_at DESC", v, read_request);
    };
    co_return co_await sql::on_db(db_, job);
  }

  Async<std::optional<MessageRequestRow>> get_request(std::string request_id) override {
    auto job = [&request_id](Connection& c) {
      const SqlValue v[] = {request_id};
      return sql::first_row<MessageRequestRow>(c, "SELECT * FROM message_requests WHERE request_id = ?1", v,
                                                read_request);
    };
    co_return co_await sql::on_db(db_, job);
  }

  // The update count is not consulted. A request resolved earlier keeps its status and is returned
  // as it is, so the outcome is to be read from the row. NotFound means that no row has this id.
  Async<MessageRequestRow> accept_request(std::string request_id) override {
    auto updated = co_await resolve_pending("accepted", request_id);
    if (!updated) co_return fail(updated.error());
    // This is a separate job after the update, so the row shows the state at the time of this
    // read.
    auto row = co_await get_request(request_id);
    if (!row) co_return fail(row.error());
    if (!*row) co_return fail(AgentError::not_found("request not found"));
    co_return std::move(**row);
  }

  Async<void> reject_request(std::string request_id) override {
    // An update that matches no row is not an error, so an unknown or already resolved id also
    // reports success.
    auto updated = co_await resolve_pending("rejected", request_id);
    if (!updated) co_return fail(updated.error());
    co_return Result<void>{};
  }

  Async<void> block_request(std::string request_id) override {
    auto read = [&request_id](Connection& c) {
      const SqlValue v[] = {request_id};
      return c.query_value_cached<std::string>("SELECT sender_mailbox FROM message_requests WHERE request_id = ?1", v);
    };
    // The sender is read before the transaction starts. No statement in this service changes
    // sender_mailbox. For an unknown id the value is empty, the update below matches nothing and
    // the insert is skipped.
    auto mailbox = co_await sql::on_db(db_, read);
    if (!mailbox) co_return fail(mailbox.error());
    const std::int64_t now = this->now();
    // Both writes share one transaction, so a failed insert does not leave the request blocked
    // with its sender missing from `blocked_mailboxes`.
    auto block = [&request_id, &mailbox, now](Connection& c) -> Result<void> {
      const SqlValue update[] = {now, request_id};
      if (auto done = c.execute_cached(
              "UPDATE message_requests SET status = 'blocked', resolved_at = ?1 WHERE request_id = ?2", update);
          !done) {
        return fail(done.error());
      }
      if (*mailbox) {
        const SqlValue insert[] = {**mailbox, now};
        // OR IGNORE lets a sender who is already listed keep the earlier row, where a uniqueness
        // conflict would otherwise fail the transaction.
        if (auto done = c.execute_cached(
                "INSERT OR IGNORE INTO blocked_mailboxes (mailbox_id, blocked_at, reason, source) VALUES (?1, ?2, "
                "'blocked_request', 'message_request')",
                insert);
            !done) {
          return fail(done.error());
        }
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, block);
  }

  Async<std::uint64_t> accept_all_pending() override {
    const std::int64_t now = this->now();
    // One statement covers every pending row, so all of them get the same resolved_at.
    auto job = [now](Connection& c) {
      const SqlValue v[] = {now};
      return c.execute_cached("UPDATE message_requests SET status = 'accepted', resolved_at = ?1 WHERE status = 'pending'",
                       v);
    };
    co_return co_await sql::on_db(db_, job);
  }

  Async<std::uint64_t> mark_blocked(std::vector<std::string> request_ids) override {
    std::uint64_t changed = 0;
    // Each id is its own statement, so ids handled before a failure stay blocked. The total counts
    // changed rows: for a, b, a with both pending it is 2, as the second a no longer matches.
    for (const std::string& id : request_ids) {
      auto updated = co_await resolve_pending("blocked", id);
      if (!updated) co_return fail(updated.error());
      changed += *updated;
    }
    co_return changed;
  }

  asio::awaitable<SpamVerdict> is_spam(std::optional<std::string> intro_text) override {
    co_return screen_intro(intro_text);
  }

 private:
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

  // `status` is one of the fixed texts of this file, never caller input.
  Async<std::uint64_t> resolve_pending(std::string_view status, const std::string& request_id) {
    // The pending test sits inside the UPDATE, so check and change are one step: of two concurrent
    // calls for the same id, one changes the row and the other gets 0.
    const std::string statement = "UPDATE message_requests SET status = '" + std::string(status) +
                                  "', resolved_at = ?1 WHERE request_id = ?2 AND status = 'pending'";
    const std::int64_t now = this->now();
    auto job = [&statement, &request_id, now](Connection& c) {
      const SqlValue v[] = {now, request_id};
      return c.execute_cached(statement, v);
    };
    co_return co_await sql::on_db(db_, job);
  }

  const std::shared_ptr<Database> db_;
  // Held by reference, so the clock must outlive the service, whereas the database is kept alive
  // by the shared pointer.
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<MessageRequestService> make_message_request_service(std::shared_ptr<Database> db,
                                                                    const base::Clock& clock) {
  return std::make_shared<SqliteMessageRequestService>(std::move(db), clock);
}

}  // namespace tavrel::agent
