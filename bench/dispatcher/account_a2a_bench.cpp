// The A2A credential and spam-report tools, each row beside the work it stands on, in the same run
// on the same data:
//   A2aIssue    execute_tool_in("tavrel_a2a_credential_issue")                           <= 1.3x
//               floor: 32 random bytes, one URL-safe Base64 encoding, one SHA-256, one UUID v7
//               and the same INSERT OR REPLACE INTO metadata of the same record
//   SpamReport  execute_tool_in("tavrel_spam_report"), a new target each call, 10,000 older
//               reports present                                                          <= 1.3x
//               floor: the same three statements on spam_reports through Database (the
//               COUNT(*) over created_at, the INSERT ... ON CONFLICT, the report_count SELECT)
// One agent in a tmpfs folder where there is one; the key store in memory. The manual clock moves
// 2,000 s per report, so no 24-hour window ever holds 50 reports and the cap never answers.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <array>
#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/tool_world.hpp"

namespace account_a2a_bench {

namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr int kOlderReports = 10'000;
constexpr auto kReportSpacing = std::chrono::seconds(2'000);
constexpr std::string_view kSpamInsertSql =
    "INSERT INTO spam_reports (report_id, target_kind, target_ref, reason, reporter_note, report_count, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6) ON CONFLICT(target_kind, target_ref) DO "
    "UPDATE SET report_count = spam_reports.report_count + 1, reason = COALESCE(excluded.reason, "
    "spam_reports.reason), reporter_note = COALESCE(excluded.reporter_note, spam_reports.reporter_note), "
    "updated_at = excluded.updated_at";

using tavrel::bench::check;

class AccountA2aWorld {
 public:
  AccountA2aWorld() {
    // Older reports, all outside the 24-hour window of the first call.
    const auto oldest = static_cast<std::int64_t>(world_.clock().unix_seconds_now()) - 10 * 86'400;
    auto fill = world_.core().db->with_transaction([&](agent::Connection& c) -> agent::Result<void> {
      for (int i = 0; i < kOlderReports; ++i) {
        const agent::SqlValue values[] = {"old-" + std::to_string(i), std::string("contact"),
                                          "old-ref-" + std::to_string(i), oldest + i};
        auto done = c.execute_cached(
            "INSERT INTO spam_reports (report_id, target_kind, target_ref, report_count, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
            values);
        if (!done) return agent::fail(std::move(done).error());
      }
      return {};
    });
    check(fill.has_value(), "store the older reports");
  }

  agent::Result<ordered_json> tool(const char* name, const ordered_json& args) { return world_.tool(name, args); }
  bool issue_floor() { return world_.runtime().block_on(run_issue_floor(*this)); }
  bool spam_floor(const std::string& ref) { return world_.runtime().block_on(run_spam_floor(*this, ref)); }
  void next_report_time() { world_.clock().advance(kReportSpacing); }

 private:
  static boost::asio::awaitable<bool> run_issue_floor(AccountA2aWorld& w) {
    std::array<std::uint8_t, 32> raw{};
    randombytes_buf(raw.data(), raw.size());
    std::array<char, sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)> text{};
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size() - 1);
    ordered_json record = ordered_json::object();
    record["peer_id"] = "p1";
    record["client_id"] = tavrel::base::uuid_v7().to_string();
    record["issued_at"] = w.world_.clock().unix_seconds_now();
    record["revoked_at"] = nullptr;
    record["client_secret_sha256"] = tavrel::base::hex_encode(digest);
    const std::string value = record.dump();
    agent::Database& db = *w.world_.core().database;
    auto write = [&db, &value] { return agent::metadata_upsert(db, "a2a_credential:p1", value); };
    auto written = co_await agent::sql::blocking(write);
    co_return written.has_value();
  }

  static boost::asio::awaitable<bool> run_spam_floor(AccountA2aWorld& w, const std::string& ref) {
    agent::Database& db = *w.world_.core().database;
    const auto now = static_cast<std::int64_t>(w.world_.clock().unix_seconds_now());
    const std::string id = "spam-" + std::to_string(now) + "000000000-" + ref.substr(0, 8);
    auto statements = [&]() -> bool {
      auto recent = mcp::count_spam_reports_since(db, now - 86'400);
      if (!recent || *recent >= 50) return false;
      auto inserted = db.execute(kSpamInsertSql, {id, std::string("contact"), ref, std::monostate{},
                                                  std::monostate{}, now});
      if (!inserted) return false;
      auto count = mcp::spam_report_count(db, "contact", ref);
      return count && *count;
    };
    co_return co_await agent::sql::blocking(statements);
  }

  tavrel::bench::ToolWorld world_{"account-a2a-bench"};
};

AccountA2aWorld& world() {
  static AccountA2aWorld w;
  return w;
}

void BM_A2aIssue(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = {{"peer_id", "p1"}};
  for (auto _ : state) {
    auto answer = w.tool("tavrel_a2a_credential_issue", args);
    if (!answer) {
      state.SkipWithError(answer.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_A2aIssue);

void BM_A2aIssueFloor(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::each_iteration(state, "the credential write failed", [&] { return w.issue_floor(); });
}
BENCHMARK(BM_A2aIssueFloor);

// Targets are new on every call of either benchmark, across repetitions too.
std::uint64_t next_target = 0;

void BM_SpamReport(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.next_report_time();
    const ordered_json args = {{"target_kind", "contact"}, {"target_ref", "t-" + std::to_string(next_target++)}};
    state.ResumeTiming();
    auto answer = w.tool("tavrel_spam_report", args);
    if (!answer || (*answer)["status"] != "recorded") {
      state.SkipWithError("tavrel_spam_report did not record");
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SpamReport);

void BM_SpamReportFloor(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.next_report_time();
    const std::string ref = "t-" + std::to_string(next_target++);
    state.ResumeTiming();
    if (!w.spam_floor(ref)) {
      state.SkipWithError("a spam-report statement failed");
      return;
    }
  }
}
BENCHMARK(BM_SpamReportFloor);

const tavrel::bench::RatioRegistration kA2aIssue{{"BM_A2aIssue", "BM_A2aIssueFloor", 1.3}};
const tavrel::bench::RatioRegistration kSpamReport{{"BM_SpamReport", "BM_SpamReportFloor", 1.3}};

}  // namespace account_a2a_bench
