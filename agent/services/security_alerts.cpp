/*
 * Serves a single query, the newest alerts not yet acknowledged, as SecurityAlertRow values. The
 * factory at the end returns the SQLite class behind its interface; a call wraps the query in a
 * job for the shared database, and read_alert converts the rows.
 */
#include "agent/services/security_alerts.hpp"

#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent {

namespace {

// Positions 0 to 7 must match the column list in list_unacknowledged. Contact, message and detail
// are optional, so a NULL there is a value and not an error.
Result<SecurityAlertRow> read_alert(const Statement& s) {
  SecurityAlertRow r;
  auto id = s.get<std::string>(0);
  if (!id) return fail(id.error());
  auto type = s.get<std::string>(1);
  if (!type) return fail(type.error());
  auto contact = s.get<std::optional<std::string>>(2);
  if (!contact) return fail(contact.error());
  auto message = s.get<std::optional<std::string>>(3);
  if (!message) return fail(message.error());
  auto severity = s.get<std::string>(4);
  if (!severity) return fail(severity.error());
  auto detail = s.get<std::optional<std::string>>(5);
  if (!detail) return fail(detail.error());
  auto acknowledged = s.get<std::int64_t>(6);
  if (!acknowledged) return fail(acknowledged.error());
  auto created = s.get<std::int64_t>(7);
  if (!created) return fail(created.error());
  r.alert_id = std::move(*id);
  r.alert_type = std::move(*type);
  r.source_contact_id = std::move(*contact);
  r.source_message_id = std::move(*message);
  r.severity = std::move(*severity);
  r.detail = std::move(*detail);
  // Any nonzero integer counts as true; the query selects only 0, so the rows it returns carry
  // false.
  r.acknowledged = *acknowledged != 0;
  r.created_at = *created;
  return r;
}

class SqliteSecurityAlertService final : public SecurityAlertService {
 public:
  explicit SqliteSecurityAlertService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  boost::asio::awaitable<Result<std::vector<SecurityAlertRow>>> list_unacknowledged(std::uint32_t limit) override {
    auto job = [limit](Connection& c) {
      // Widened to 64 bits so that a large limit cannot turn negative, which SQLite would read as
      // no limit. A limit of 0 gives an empty list.
      const SqlValue v[] = {static_cast<std::int64_t>(limit)};
      return sql::rows<SecurityAlertRow>(
          c,
          "SELECT alert_id, alert_type, source_contact_id, source_message_id, severity, detail, acknowledged, "
          "created_at FROM security_alerts WHERE acknowledged = 0 ORDER BY created_at DESC LIMIT ?1",
          v, read_alert);
    };
    co_return co_await sql::on_db(db_, job);
  }

 private:
  const std::shared_ptr<Database> db_;
};

}  // namespace

std::shared_ptr<SecurityAlertService> make_security_alert_service(std::shared_ptr<Database> db) {
  return std::make_shared<SqliteSecurityAlertService>(std::move(db));
}

}  // namespace tavrel::agent
