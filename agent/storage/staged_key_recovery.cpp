/*
 * Decides by trial which of two master keys belongs to the database, then has the keystore commit
 * or discard the staged one. The entry point at the end takes the key-swap lock, loads the staged
 * key and passes it to one of two settling functions, chosen by whether a master key file is
 * reported present. Both probe the database read-only with a candidate key and act on whether a
 * query succeeds.
 */
#include "agent/storage/staged_key_recovery.hpp"

#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kKeystoreLogTarget = "tavrel_agent::storage::keystore";

// Whether the database file reads under the database key of `master`, without creating anything.
bool reads_under(const std::filesystem::path& db_path, const MasterKey& master) {
  const auto db_key = derive_db_key(master.span());
  auto db = Database::open_read_only(db_path, db_key.span());
  if (!db) return false;
  // Opening a SQLite file need not read its pages, so a wrong key may show only here: counting the
  // schema rows forces a read. The number itself does not matter, and 0 passes too.
  auto count = (*db)->with_connection(
      [](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema"); });
  return count.has_value();
}

void log_failure(std::string_view what, const AgentError& error) {
  base::log::warn(kKeystoreLogTarget, "staged master key recovery failed",
                  {{"step", std::string(what)}, {"error", error.display()}});
}

void settle_with_key_file(const std::filesystem::path& db_path, KeyStore& keystore, const MasterKey& staged) {
  auto current = keystore.load_master_key();
  // The current key is tried first and wins if it reads the database; the staged key is not even
  // probed then.
  if (current && reads_under(db_path, *current)) {
    if (auto dropped = keystore.discard_staged_master_key(); !dropped) return log_failure("discard", dropped.error());
    base::log::info(kKeystoreLogTarget, "staged master key discarded: agent.db reads under the current master key");
    return;
  }
  if (reads_under(db_path, staged)) {
    if (auto committed = keystore.commit_staged_master_key(); !committed) {
      return log_failure("commit", committed.error());
    }
    base::log::info(kKeystoreLogTarget, "staged master key committed: agent.db reads only under it");
    return;
  }
  // Neither key has proved itself, so both stay in place for a later attempt.
  base::log::info(kKeystoreLogTarget, "staged master key kept: agent.db reads under neither key");
}

void settle_without_key_file(const std::filesystem::path& db_path, KeyStore& keystore, const MasterKey& staged) {
  if (reads_under(db_path, staged)) {
    if (auto committed = keystore.commit_staged_master_key(); !committed) {
      return log_failure("commit", committed.error());
    }
    base::log::warn(kKeystoreLogTarget,
                    "no master key file: committed the staged master key, under which agent.db reads");
    return;
  }
  if (auto dropped = keystore.discard_staged_master_key(); !dropped) return log_failure("discard", dropped.error());
  base::log::warn(kKeystoreLogTarget, "no master key file: discarded a staged master key that does not read agent.db");
}

}  // namespace

void recover_staged_master_key(const std::filesystem::path& db_path, KeyStore& keystore) {
  // The lock stays in a local until settling is over, and the staged key is loaded only under it,
  // so a restore in another process cannot swap keys between the probe and the commit or discard.
  auto lock = keystore.try_lock_key_swap();
  if (!lock) return log_failure("lock", lock.error());
  if (!*lock) {
    base::log::info(kKeystoreLogTarget, "key-swap lock held by another process; staged master key left alone");
    return;
  }
  auto staged = keystore.load_staged_master_key();
  if (!staged) return log_failure("load", staged.error());
  if (!*staged) return;  // nothing staged, or it vanished meanwhile
  auto present = keystore.has_master_key();
  if (present && *present) return settle_with_key_file(db_path, keystore, **staged);
  settle_without_key_file(db_path, keystore, **staged);
}

}  // namespace tavrel::agent
