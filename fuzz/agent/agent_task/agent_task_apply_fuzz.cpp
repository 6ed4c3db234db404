// Arbitrary bytes as the body of an incoming agent-task message, applied to a database that holds
// one working task (the local agent leads it, the sender responds). Nothing crashes or throws, and
// a body that is refused writes no row.
#include <array>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/storage/database.hpp"
#include "base/runtime/runtime.hpp"
#include "fuzz/agent/agent_task/one_working_task.hpp"

namespace {

using namespace tavrel;

struct Fixture {
  base::Runtime runtime{1};
  std::shared_ptr<agent::Database> db;
  std::uint64_t next_message = 0;

  Fixture() {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto opened = agent::Database::open(":memory:", key);
    if (!opened) std::abort();
    db = std::move(*opened);
    auto done = db->with_connection([&](agent::Connection& c) { return c.exec_batch(fuzz::kOneWorkingTaskSql); });
    if (!done) std::abort();
  }

  std::int64_t rows() {
    auto n = db->with_connection([](agent::Connection& c) {
      return c.query_value<std::int64_t>(
          "SELECT (SELECT COUNT(*) FROM agent_tasks) + (SELECT COUNT(*) FROM agent_task_events) + "
          "(SELECT COUNT(*) FROM agent_task_participants) + (SELECT SUM(current_round) FROM agent_tasks)");
    });
    if (!n || !*n) std::abort();
    return **n;
  }
};

boost::asio::awaitable<std::optional<agent::Result<agent::ApplyOutcome>>> apply(agent::Database& db,
                                                                                 std::string message_id,
                                                                                 std::string body) {
  co_return co_await agent::agent_task::apply_event(db, base::system_clock(), "peer", std::move(message_id),
                                                    std::move(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::int64_t before = fixture.rows();
  // Formatted in one piece: g++ 12 at -O3 reports a false overlap in "m" + std::string.
  const std::string message_id = fmt::format("m{}", fixture.next_message++);
  auto outcome = fixture.runtime.block_on(apply(*fixture.db, message_id, body));
  if (!outcome) std::abort();
  if (!*outcome && fixture.rows() != before) std::abort();
  return 0;
}
