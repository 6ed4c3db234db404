#include "agent/memory/service.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::memory {

namespace {

SqlValue opt_int(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

std::string confidence_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

}  // namespace

boost::asio::awaitable<Result<std::string>> MemoryService::add_memory(std::string contact_id, std::string memory_type,
                                                                      std::string content,
                                                                      std::optional<double> confidence,
                                                                      std::optional<std::string> source_messages,
                                                                      std::optional<std::int64_t> expires_at) {
  const double c = confidence.value_or(0.5);
  if (!(c >= 0.0 && c <= 1.0)) {
    co_return fail(AgentError(AgentErrorKind::kMemory, "confidence must be 0.0-1.0, got " + confidence_text(c)));
  }
  std::string memory_id = base::uuid_v7().to_string();
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  std::vector<SqlValue> values{memory_id,
                               std::move(contact_id),
                               std::move(memory_type),
                               std::move(content),
                               c,
                               source_messages.value_or("[]"),
                               now,
                               now,
                               opt_int(expires_at)};
  auto job = [&values](Connection& conn) {
    return conn.execute(
        "INSERT INTO friend_memories (memory_id, contact_id, memory_type, content, confidence, source_messages, "
        "created_at, updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        values);
  };
  auto inserted = co_await sql::on_db(db_, job);
  if (!inserted) co_return fail(inserted.error());
  co_return memory_id;
}

}  // namespace tavrel::agent::memory
