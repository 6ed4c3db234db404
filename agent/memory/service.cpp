#include "agent/memory/service.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::memory {

namespace {

SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }
SqlValue opt_int(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

std::string confidence_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{}", v); }

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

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

boost::asio::awaitable<Result<Task>> TaskService::create_task(std::string title, std::optional<std::string> description,
                                                              std::optional<std::string> task_type,
                                                              std::optional<std::string> priority,
                                                              std::optional<std::int64_t> due_date,
                                                              std::optional<std::string> contact_id,
                                                              std::optional<std::string> group_id) {
  const std::string type = task_type.value_or("task");
  if (!is_one_of(type, {"task", "event", "reminder"})) {
    co_return fail(AgentError(AgentErrorKind::kTask, "invalid task_type: " + type));
  }
  const std::string prio = priority.value_or("medium");
  if (!is_one_of(prio, {"low", "medium", "high", "urgent"})) {
    co_return fail(AgentError(AgentErrorKind::kTask, "invalid priority: " + prio));
  }
  const std::string task_id = base::uuid_v7().to_string();
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  std::vector<SqlValue> values{task_id,           title, opt_text(description), type, prio, std::string("todo"),
                               opt_int(due_date), opt_text(contact_id), opt_text(group_id), now};
  auto job = [&values, &task_id](Connection& conn) -> Result<std::optional<Task>> {
    auto inserted = conn.execute(
        "INSERT INTO tasks (task_id, title, description, task_type, priority, status, due_date, contact_id, group_id, "
        "tags, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[]', ?10, ?10)",
        values);
    if (!inserted) return fail(inserted.error());
    const SqlValue key[] = {task_id};
    return sql::first_row<Task>(
        conn,
        "SELECT task_id, title, description, task_type, priority, status, due_date, contact_id, group_id, tags, "
        "created_at, updated_at FROM tasks WHERE task_id = ?1",
        key, [](Statement& s) -> Result<Task> {
          Task t;
          auto id = s.get<std::string>(0);
          auto ti = s.get<std::string>(1);
          auto de = s.get<std::optional<std::string>>(2);
          auto ty = s.get<std::string>(3);
          auto pr = s.get<std::string>(4);
          auto st = s.get<std::string>(5);
          auto du = s.get<std::optional<std::int64_t>>(6);
          auto co = s.get<std::optional<std::string>>(7);
          auto gr = s.get<std::optional<std::string>>(8);
          auto tg = s.get<std::string>(9);
          auto cr = s.get<std::int64_t>(10);
          auto up = s.get<std::int64_t>(11);
          if (!id) return fail(id.error());
          if (!ti) return fail(ti.error());
          if (!de) return fail(de.error());
          if (!ty) return fail(ty.error());
          if (!pr) return fail(pr.error());
          if (!st) return fail(st.error());
          if (!du) return fail(du.error());
          if (!co) return fail(co.error());
          if (!gr) return fail(gr.error());
          if (!tg) return fail(tg.error());
          if (!cr) return fail(cr.error());
          if (!up) return fail(up.error());
          return Task{*id, *ti, *de, *ty, *pr, *st, *du, *co, *gr, *tg, *cr, *up};
        });
  };
  auto created = co_await sql::on_db(db_, job);
  if (!created) co_return fail(created.error());
  if (!created->has_value()) co_return fail(AgentError(AgentErrorKind::kTask, "failed to read back created task"));
  co_return std::move(**created);
}

}  // namespace tavrel::agent::memory
