#pragma once
// The identity resolver: contact rows that carry the same Tavrel ID are one person (one canonical
// contact, the newest row); the rest count as duplicates. It reads through the contact service and
// writes nothing. Any task.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/contacts.hpp"

namespace tavrel::agent {

struct UnifiedIdentitySummary {
  std::uint64_t canonical_contact_count = 0;
  std::uint64_t raw_row_count = 0;
  std::uint64_t duplicate_count = 0;
  bool operator==(const UnifiedIdentitySummary&) const = default;
};

// One row per Tavrel ID (compared byte for byte): the one with the greatest created_at, the first in
// list order among equals; then every row without a Tavrel ID (absent or empty), in list order.
std::vector<ContactRow> canonical_contacts(const std::vector<ContactRow>& rows);

// canonical_contacts over list_contacts; its error unchanged.
boost::asio::awaitable<Result<std::vector<ContactRow>>> resolve_canonical_contacts(ContactService& contacts);

// Two separate reads (the raw count, then the canonical rows): a contact added in between can make
// the canonical count the larger, so the duplicate count stops at 0.
boost::asio::awaitable<Result<UnifiedIdentitySummary>> compute_unified_identity_summary(ContactService& contacts);

}  // namespace tavrel::agent
