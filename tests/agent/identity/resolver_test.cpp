#include <gtest/gtest.h>

#include <sodium.h>

#include "agent/identity/resolver.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::agent {
namespace {

using test::run;

ContactRow row(std::string id, std::optional<std::string> tavrel_id, std::int64_t created_at) {
  ContactRow r;
  r.contact_id = std::move(id);
  r.tavrel_id = std::move(tavrel_id);
  r.created_at = created_at;
  return r;
}

TEST(IdentityResolver, CanonicalRows) {
  // In list order: three rows of A (created at 10, 20 and 20), one of B, two without an ID and one
  // with an empty ID.
  const std::vector<ContactRow> rows = {
      row("a10", "A", 10), row("a20-first", "A", 20), row("none-1", std::nullopt, 5), row("a20-second", "A", 20),
      row("b", "B", 1),    row("empty", "", 7),       row("none-2", std::nullopt, 9),
  };
  const auto canonical = canonical_contacts(rows);
  std::vector<std::string> ids;
  for (const auto& r : canonical) ids.push_back(r.contact_id);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "a20-first"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "b"), ids.end());
  // Keyless rows come last, in list order.
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()), (std::vector<std::string>{"none-1", "empty", "none-2"}));
  // IDs differing only in case are two people.
  EXPECT_EQ(canonical_contacts({row("x", "TRABC", 1), row("y", "trabc", 1)}).size(), 2u);
}

TEST(IdentityResolver, SummaryOverTheContactService) {
  base::ManualClock clock;
  test::PairingAgent agent(clock, false);
  EXPECT_EQ(run(compute_unified_identity_summary(*agent.contacts)).value(), (UnifiedIdentitySummary{0, 0, 0}));

  // Seven rows as in the table above, through the database.
  struct Seed {
    std::optional<std::string> tavrel_id;
    std::int64_t created_at;
  };
  const Seed seeds[] = {{"A", 10}, {"A", 20}, {"A", 20}, {"B", 1}, {std::nullopt, 5}, {std::nullopt, 9}, {"", 7}};
  int n = 0;
  for (const Seed& s : seeds) {
    protocol::PublicKey k{};
    randombytes_buf(k.data(), k.size());
    ASSERT_TRUE(agent.db->execute(
        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, tavrel_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {"c" + std::to_string(n++), Blob(k.begin(), k.end()), std::string(64, 'a'),
         s.tavrel_id ? SqlValue(*s.tavrel_id) : SqlValue(std::monostate{}), s.created_at}));
  }
  EXPECT_EQ(run(compute_unified_identity_summary(*agent.contacts)).value(), (UnifiedIdentitySummary{5, 7, 2}));
  auto canonical = run(resolve_canonical_contacts(*agent.contacts)).value();
  EXPECT_EQ(canonical.size(), 5u);
  // Failing reads pass their error on.
  ASSERT_TRUE(agent.db->execute("DROP TABLE pairing_keys"));
  ASSERT_TRUE(agent.db->execute("ALTER TABLE contacts RENAME TO contacts_gone"));
  auto failed = run(compute_unified_identity_summary(*agent.contacts));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentErrorKind::kDatabase);
}

}  // namespace
}  // namespace tavrel::agent
