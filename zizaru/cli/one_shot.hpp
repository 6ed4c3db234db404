#pragma once
// The operator commands whose bodies the entry runs: status, repair-relay-auth, verify-manifest,
// debug query and push generate-proof-code. Each prints its fixed texts and gives the process's
// exit status (0 means: return normally).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::zizaru {

boost::asio::awaitable<int> run_status();
boost::asio::awaitable<int> run_repair_relay_auth();
int run_verify_manifest(const std::filesystem::path& manifest, const std::filesystem::path& pubkey);
int run_debug_query(const std::string& sql);
// The statement half of `debug query`, once the database key is known: the text test, the
// read-only keyed open of `db_path`, the authorizer and the rows, written to `out` and `err`.
int run_debug_query_on(const std::filesystem::path& db_path, std::span<const std::uint8_t, 32> db_key,
                       const std::string& sql, std::FILE* out, std::FILE* err);
void run_push_generate_proof_code();

// Whether `sql` passes the text test of `debug query` (a SELECT, or a PRAGMA without "=" and not
// naming wal_checkpoint), after lower-casing and trimming.
bool is_read_only_sql(std::string_view sql);

// The exit status for a repair reply body already parsed as JSON: data.status "repair_initiated"
// gives 0; data.status "noop" with data.reason "not_auth_failed", or a bare data.status
// "not_auth_failed", gives 2; anything else 3.
int repair_exit_status(std::string_view body_json);

}  // namespace tavrel::zizaru
