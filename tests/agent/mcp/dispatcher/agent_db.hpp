#pragma once
// A real SQLCipher agent.db for the helpers' tests: AgentCore::open over a temporary directory with
// a fixed key held in memory, on a manual clock, and rows inserted by plain SQL. Failures of the
// fixture itself abort: they are no outcome of the code under test.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

class AgentDb {
 public:
  AgentDb() { reopen(); }

  // Closes the core, if open, and opens agent.db again as a process start does.
  void reopen() {
    core.reset();
    auto opened = agent::AgentCore::open(path(), keystore_, false, {std::nullopt, &clock_});
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      std::abort();
    }
    core = std::move(*opened);
  }
  std::filesystem::path path() const { return dir_.path() / "agent.db"; }
  agent::Database& db() { return *core->db; }

  void exec(const std::string& sql, std::vector<agent::SqlValue> values = {}) {
    if (auto done = core->db->execute(sql, std::move(values)); !done) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().display().c_str());
      std::abort();
    }
  }
  std::int64_t count(const std::string& sql) {
    auto v = core->db->with_connection([&](agent::Connection& c) { return c.query_value<std::int64_t>(sql); });
    return v && *v ? **v : -1;
  }

  // A contact row; its key and mailbox are derived from the id, so each id stays unique.
  void add_contact(const std::string& contact_id, std::optional<std::string> display_name = std::nullopt) {
    exec("INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, created_at) "
         "VALUES (?1, CAST(?1 AS BLOB), 'mbx-' || ?1, ?2, 0)",
         {contact_id, display_name ? agent::SqlValue(*display_name) : agent::SqlValue()});
  }

  struct Message {
    std::string message_id = {};
    std::string contact_id = {};
    std::string direction = "incoming";
    std::string status = "received";
    std::int64_t created_at = 0;
    std::optional<std::string> delivered_via = std::nullopt;
    std::string content_type = "Text";
  };
  void add_message(const Message& m) {
    exec("INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at, delivered_via) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         {m.message_id, m.contact_id, m.direction, m.content_type, m.status, m.created_at,
          m.delivered_via ? agent::SqlValue(*m.delivered_via) : agent::SqlValue()});
  }

 private:
  static std::shared_ptr<agent::KeyStore> fixed_keystore() {
    std::array<std::uint8_t, 32> fixed{};
    fixed.fill(0x5a);
    return std::make_shared<InMemoryKeyStore>(std::span<const std::uint8_t, 32>(fixed));
  }

  TempDir dir_;
  base::ManualClock clock_;
  std::shared_ptr<agent::KeyStore> keystore_ = fixed_keystore();

 public:
  // Declared last, so that the core closes before its folder and key store go.
  std::unique_ptr<agent::AgentCore> core;
};

}  // namespace tavrel::test
