/*
 * Checks, stores and reads friend memories, profiles and events through SQL statements with bound
 * parameters. An operation puts its arguments into a value list in parameter order, wraps the
 * statement in a job for the database and awaits it. The inserts validate first, then take a fresh
 * UUID and the clock's time, and return the id only once the row is written. The queries turn rows
 * into structs with read_memory() and read_profile(), which depend on the column order of the
 * SELECT texts.
 */
#include "agent/memory/service.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::memory {

namespace {

// An absent value becomes monostate instead of being left out, so the list still has one entry per
// SQL parameter.
SqlValue opt_int(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

// NaN is spelled out here because fmt would print it in lower case as "nan".
std::string confidence_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

}  // namespace

boost::asio::awaitable<Result<std::string>> MemoryService::add_memory(std::string contact_id, std::string memory_type,
                                                                      std::string content,
                                                                      std::optional<double> confidence,
                                                                      std::optional<std::string> source_messages,
                                                                      std::optional<std::int64_t> expires_at) {
  const double c = confidence.value_or(0.5);
  // Written as a negated range test so that NaN is refused too: every ordered comparison with NaN
  // is false, so testing for c < 0.0 or c > 1.0 would let it through.
  if (!(c >= 0.0 && c <= 1.0)) {
    co_return fail(AgentError(AgentErrorKind::kMemory, "confidence must be 0.0-1.0, got " + confidence_text(c)));
  }
  std::string memory_id = base::uuid_v7().to_string();
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  // The order must match ?1 to ?9 in the INSERT. The time appears twice because a new row starts
  // with updated_at equal to created_at. memory_id is copied, not moved, since it is returned at
  // the end.
  std::vector<SqlValue> values{memory_id,
                               std::move(contact_id),
                               std::move(memory_type),
                               std::move(content),
                               c,
                               source_messages.value_or("[]"),
                               now,
                               now,
                               opt_int(expires_at)};
  // The lambda refers to the value list in this coroutine's frame, so the list has to stay in
  // place until the job has been awaited below.
  auto job = sql::on_db_owned(db_, [&values](Connection& conn) {
    return conn.execute(
        "INSERT INTO friend_memories (memory_id, contact_id, memory_type, content, confidence, source_messages, "
        "created_at, updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        values);
  });
  auto inserted = co_await std::move(job);
  if (!inserted) co_return fail(inserted.error());
  co_return memory_id;
}

}  // namespace tavrel::agent::memory

namespace tavrel::agent::memory {

namespace {

AgentError memory_error(std::string text) { return AgentError(AgentErrorKind::kMemory, std::move(text)); }

// Digits, optionally after one plus sign, as an unsigned number.
std::optional<unsigned> date_field(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The month must already be known to be 1 to 12, as it indexes the table. February has 29 days in
// 2000 and 2024 but 28 in 1900, because a century year is a leap year only when divisible by 400.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Both list queries share this column list, and read_memory() fetches by position. A change in the
// order here needs the same change to the indexes there.
constexpr std::string_view kMemoryColumns =
    "memory_id, contact_id, memory_type, content, confidence, source_messages, created_at, updated_at, expires_at";

// Reads every column before checking any; if several fail, the error of the leftmost is returned.
// Only the expiry may be absent, so it is the one column read as an optional.
Result<FriendMemory> read_memory(const Statement& s) {
  FriendMemory m;
  auto id = s.get<std::string>(0);
  auto contact = s.get<std::string>(1);
  auto type = s.get<std::string>(2);
  auto content = s.get<std::string>(3);
  auto confidence = s.get<double>(4);
  auto sources = s.get<std::string>(5);
  auto created = s.get<std::int64_t>(6);
  auto updated = s.get<std::int64_t>(7);
  auto expires = s.get<std::optional<std::int64_t>>(8);
  if (!id) return fail(std::move(id).error());
  if (!contact) return fail(std::move(contact).error());
  if (!type) return fail(std::move(type).error());
  if (!content) return fail(std::move(content).error());
  if (!confidence) return fail(std::move(confidence).error());
  if (!sources) return fail(std::move(sources).error());
  if (!created) return fail(std::move(created).error());
  if (!updated) return fail(std::move(updated).error());
  if (!expires) return fail(std::move(expires).error());
  m.memory_id = std::move(*id);
  m.contact_id = std::move(*contact);
  m.memory_type = std::move(*type);
  m.content = std::move(*content);
  m.confidence = *confidence;
  m.source_messages = std::move(*sources);
  m.created_at = *created;
  m.updated_at = *updated;
  m.expires_at = *expires;
  return m;
}

// The indexes follow the SELECT in get_profile(), not the table. Style and time zone may be
// absent; any other column that cannot be read as its type fails the whole row.
Result<FriendProfile> read_profile(const Statement& s) {
  FriendProfile p;
  auto contact = s.get<std::string>(0);
  auto interests = s.get<std::string>(1);
  auto tags = s.get<std::string>(2);
  auto style = s.get<std::optional<std::string>>(3);
  auto timezone = s.get<std::optional<std::string>>(4);
  auto score = s.get<double>(5);
  auto tier = s.get<std::string>(6);
  auto updated = s.get<std::int64_t>(7);
  if (!contact) return fail(std::move(contact).error());
  if (!interests) return fail(std::move(interests).error());
  if (!tags) return fail(std::move(tags).error());
  if (!style) return fail(std::move(style).error());
  if (!timezone) return fail(std::move(timezone).error());
  if (!score) return fail(std::move(score).error());
  if (!tier) return fail(std::move(tier).error());
  if (!updated) return fail(std::move(updated).error());
  p.contact_id = std::move(*contact);
  p.interests = std::move(*interests);
  p.personality_tags = std::move(*tags);
  p.communication_style = std::move(*style);
  p.timezone_guess = std::move(*timezone);
  p.relationship_score = *score;
  p.memory_tier = std::move(*tier);
  p.updated_at = *updated;
  return p;
}

}  // namespace

Result<void> validate_event_date(std::string_view date) {
  // The length test comes first, so that the two index accesses stay inside the text. Both dashes
  // sit at fixed places, which makes the fields exactly four, two and two bytes: "2024-1-05" has
  // nine bytes and is refused.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
    return fail(memory_error(fmt::format("invalid date format: {} (expected YYYY-MM-DD)", date)));
  }
  // A plus sign takes up one place of its field, so "2024-+5-01" passes as May.
  const auto year = date_field(date.substr(0, 4));
  if (!year) return fail(memory_error("invalid year"));
  const auto month = date_field(date.substr(5, 2));
  if (!month) return fail(memory_error("invalid month"));
  const auto day = date_field(date.substr(8, 2));
  if (!day) return fail(memory_error("invalid day"));
  // Must come before days_in_month(), which relies on a valid month. The upper limit of the day is
  // left to the next check, as it depends on year and month.
  if (*year < 1900 || *year > 2100 || *month < 1 || *month > 12 || *day < 1) {
    return fail(memory_error(fmt::format("date out of range: {}", date)));
  }
  const unsigned length = days_in_month(*year, *month);
  // For example, "2023-02-29" fails with a limit of 28, while "2024-02-29" passes.
  if (*day > length) {
    return fail(memory_error(fmt::format("invalid date: {} (month {} has at most {} days)", date, *month, length)));
  }
  return {};
}

boost::asio::awaitable<Result<std::optional<FriendProfile>>> MemoryService::get_profile(std::string contact_id) {
  const std::vector<SqlValue> values{std::move(contact_id)};
  auto job = sql::on_db_owned(db_, [&values](Connection& conn) {
    return sql::first_row<FriendProfile>(
        conn,
        "SELECT contact_id, interests, personality_tags, communication_style, timezone_guess, relationship_score, "
        "memory_tier, updated_at FROM friend_profiles WHERE contact_id = ?1",
        values, read_profile);
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::vector<FriendMemory>>> MemoryService::list_memories(
    std::string contact_id, std::optional<std::string> memory_type) {
  // Both texts are formatted once, on first use, and live until the program ends, so the job can
  // hold a reference to the chosen one.
  static const std::string kAll = fmt::format(
      "SELECT {} FROM friend_memories WHERE contact_id = ?1 ORDER BY updated_at DESC LIMIT 100", kMemoryColumns);
  static const std::string kOfType =
      fmt::format("SELECT {} FROM friend_memories WHERE contact_id = ?1 AND memory_type = ?2 ORDER BY updated_at DESC "
                  "LIMIT 100",
                  kMemoryColumns);
  std::vector<SqlValue> values{std::move(contact_id)};
  if (memory_type) values.emplace_back(std::move(*memory_type));
  // The number of values picks the statement: one value means no type filter, two means that ?2 is
  // bound to the type. Adding another parameter would break this test.
  const std::string& sql_text = values.size() == 1 ? kAll : kOfType;
  auto job = sql::on_db_owned(db_, [&values, &sql_text](Connection& conn) {
    return sql::rows<FriendMemory>(conn, sql_text, values, read_memory);
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::string>> MemoryService::add_event(std::string contact_id, std::string event_type,
                                                                     std::string event_date,
                                                                     std::optional<std::string> recurrence,
                                                                     std::optional<std::int64_t> reminder_days,
                                                                     std::optional<std::string> notes) {
  // Runs before event_date is moved into the value list, since the check only views the text.
  if (auto valid = validate_event_date(event_date); !valid) co_return fail(std::move(valid).error());
  const std::int64_t reminder = reminder_days.value_or(1);
  // Zero is allowed; only negative values are refused.
  if (reminder < 0) co_return fail(memory_error(fmt::format("reminder_days must be >= 0, got {}", reminder)));
  std::string event_id = base::uuid_v7().to_string();
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  // Entries follow ?1 to ?8. Absent recurrence and notes keep their places through opt_text, so
  // the later parameters do not shift.
  const std::vector<SqlValue> values{event_id,
                                     std::move(contact_id),
                                     std::move(event_type),
                                     std::move(event_date),
                                     sql::opt_text(recurrence),
                                     reminder,
                                     sql::opt_text(notes),
                                     now};
  auto job = sql::on_db_owned(db_, [&values](Connection& conn) {
    return conn.execute(
        "INSERT INTO friend_events (event_id, contact_id, event_type, event_date, recurrence, reminder_days, notes, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        values);
  });
  auto inserted = co_await std::move(job);
  // A failed insert passes on the database error, so a caller never receives the id of an event
  // that was not stored.
  if (!inserted) co_return fail(inserted.error());
  co_return event_id;
}

}  // namespace tavrel::agent::memory
