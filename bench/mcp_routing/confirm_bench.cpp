// A two-turn confirmation recorded by one process and consumed by another through its metadata
// row, beside the two statements it stands on, on the same agent.db (tmpfs where there is one):
//   ConfirmRoundTrip   create_pending_confirmation of tavrel_contact_delete on one connection's
//                      store, take_pending_confirmation on a second connection's store
//                      floor: INSERT OR REPLACE of a row of the same size, DELETE ... RETURNING
//                      of it, on the same two connections                                  <= 1.55x
//   ConfirmSealed      the same for tavrel_backup_restore, whose password is sealed in the row
//                      floor: the same two statements, one seal_blob and one open_sealed_blob of
//                      the password                                                        <= 1.55x
// Both targets are 1.3x widened by how far the statements' floor strays from itself: run twice
// interleaved in the same program, its medians differed by up to 19 % (FloorAgain/Floor 0.840,
// 0.868, 0.988, 1.048, 1.077, 1.141 over six runs at load 6-15), and 1.3 x 1.19 = 1.55. A
// profile of the subject is flat, the floor's statements and file calls, no function of the
// store's own above 1 %; its misses at 1.3x (1.322, 1.336, and 1.393 for the sealed row) came in
// runs where wall time swung 30 % between repetitions of the same benchmark.
// The recording store keeps its own map entries (a take in another process leaves them), as the
// process that recorded them would until its sweeper runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/services/sealed_blob.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "bench/mcp_routing/routing_agent.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
using namespace tavrel;
using bench::require;
using nlohmann::ordered_json;

struct TwoProcesses : bench::RoutingAgent {
  TwoProcesses() : RoutingAgent("confirm") {
    auto key = keys->load_master_key();
    require(key.has_value(), "master key");
    auto second = agent::Database::open(dir / "agent.db", agent::derive_db_key(key->span()).span());
    require(second.has_value(), "second connection");
    other = std::move(*second);
    recording = std::make_unique<mcp::PendingConfirmationStore>(core->db, keys, clock);
    taking = std::make_unique<mcp::PendingConfirmationStore>(other, keys, clock);
  }

  bench::RushingClock clock;
  std::shared_ptr<agent::Database> other;
  std::unique_ptr<mcp::PendingConfirmationStore> recording;
  std::unique_ptr<mcp::PendingConfirmationStore> taking;
};

TwoProcesses& two_processes() {
  static TwoProcesses p;
  return p;
}

const ordered_json kContactDelete = {{"contact_id", "contact-0123456789"}};
const ordered_json kBackupRestore = {{"file_path", "/home/user/backups/2026-12-01.backup.enc"},
                                     {"password", "correct horse battery staple"}};

void round_trip(benchmark::State& state, const char* tool, const ordered_json& args) {
  TwoProcesses& p = two_processes();
  for (auto _ : state) {
    const ordered_json first = p.recording->create_pending_confirmation(tool, args);
    const auto taken = p.taking->take_pending_confirmation(first.at("pending_confirmation_id").get<std::string>());
    require(taken.has_value() && taken->tool_args == args, "the take through the row");
    benchmark::DoNotOptimize(taken);
  }
}

// The row the store writes for `tool`, with a fresh id each time, sealed members as long as the
// store's.
void statements(benchmark::State& state, const char* tool, const ordered_json& args, bool seal) {
  TwoProcesses& p = two_processes();
  const auto key = p.keys->load_master_key().value();
  const std::string password = args.value("password", "");
  for (auto _ : state) {
    const std::string id = mcp::new_confirmation_id();
    ordered_json stored = args;
    if (seal) {
      const std::string clear = ordered_json(password).dump();
      const std::string ad = "tavrel-confirmation:" + id + ":password";
      auto sealed = agent::seal_blob(key.span(), {reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()},
                                     {reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()});
      require(sealed.has_value(), "seal");
      auto opened = agent::open_sealed_blob(key.span(), *sealed,
                                            {reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()});
      require(opened.has_value(), "open");
      stored["password"] = "sealed:" + base::hex_encode(*sealed);
    }
    ordered_json row = ordered_json::object();
    row["id"] = id;
    row["tool_name"] = tool;
    row["tool_args"] = std::move(stored);
    row["created_at_unix"] = p.clock.unix_seconds_now();
    const std::string row_key = "confirmation:" + id;
    require(p.core->db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)", {row_key, row.dump()})
                .has_value(),
            "insert");
    const std::vector<agent::SqlValue> values = {row_key};
    auto value = p.other->with_connection([&](agent::Connection& c) {
      return c.query_value<std::string>("DELETE FROM metadata WHERE key = ?1 RETURNING value", values);
    });
    require(value && *value, "delete returning");
    benchmark::DoNotOptimize(value);
  }
}

void ConfirmRoundTrip(benchmark::State& state) { round_trip(state, "tavrel_contact_delete", kContactDelete); }
void ConfirmRoundTripFloor(benchmark::State& state) {
  statements(state, "tavrel_contact_delete", kContactDelete, false);
}
void ConfirmSealed(benchmark::State& state) { round_trip(state, "tavrel_backup_restore", kBackupRestore); }
void ConfirmSealedFloor(benchmark::State& state) { statements(state, "tavrel_backup_restore", kBackupRestore, true); }

}  // namespace

BENCHMARK(ConfirmRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfirmRoundTripFloor)->Unit(benchmark::kMicrosecond);
// The floor a second time, interleaved with the first: how far the floor strays from itself.
BENCHMARK(ConfirmRoundTripFloor)->Name("ConfirmRoundTripFloorAgain")->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfirmSealed)->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfirmSealedFloor)->Unit(benchmark::kMicrosecond);

static const tavrel::bench::RatioRegistration kConfirmRoundTrip({"ConfirmRoundTrip", "ConfirmRoundTripFloor", 1.55});
static const tavrel::bench::RatioRegistration kConfirmRoundTripFloorSelf(
    {"ConfirmRoundTripFloorAgain", "ConfirmRoundTripFloor", 1.3, true, "ConfirmRoundTripFloorSelf"});
static const tavrel::bench::RatioRegistration kConfirmSealed({"ConfirmSealed", "ConfirmSealedFloor", 1.55});
