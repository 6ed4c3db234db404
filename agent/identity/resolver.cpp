/*
 * Reduces contact rows to one per Tavrel ID and counts the surplus. The choice is made over
 * pointers into the caller's rows, which are copied just for the result; the coroutines feed it
 * from the contact service and stop at the first failed read.
 */
#include "agent/identity/resolver.hpp"

#include <map>
#include <string>

namespace tavrel::agent {

std::vector<ContactRow> canonical_contacts(const std::vector<ContactRow>& rows) {
  std::map<std::string, const ContactRow*> kept;
  std::vector<const ContactRow*> keyless;
  for (const ContactRow& row : rows) {
    if (!row.tavrel_id || row.tavrel_id->empty()) {
      keyless.push_back(&row);
      continue;
    }
    auto [it, inserted] = kept.emplace(*row.tavrel_id, &row);
    // Strictly greater, so a tie keeps the earlier row: created_at 5, 9, 9 keeps the second.
    if (!inserted && row.created_at > it->second->created_at) it->second = &row;
  }
  std::vector<ContactRow> out;
  out.reserve(kept.size() + keyless.size());
  // The map yields these rows sorted by id, not in list order.
  for (const auto& [key, row] : kept) out.push_back(*row);
  for (const ContactRow* row : keyless) out.push_back(*row);
  return out;
}

boost::asio::awaitable<Result<std::vector<ContactRow>>> resolve_canonical_contacts(ContactService& contacts) {
  auto rows = co_await contacts.list_contacts();
  if (!rows) co_return fail(rows.error());
  co_return canonical_contacts(*rows);
}

boost::asio::awaitable<Result<UnifiedIdentitySummary>> compute_unified_identity_summary(ContactService& contacts) {
  auto raw = co_await contacts.list_contacts();
  if (!raw) co_return fail(raw.error());
  auto canonical = co_await resolve_canonical_contacts(contacts);
  if (!canonical) co_return fail(canonical.error());
  UnifiedIdentitySummary summary;
  summary.raw_row_count = raw->size();
  summary.canonical_contact_count = canonical->size();
  // The counts are unsigned: 3 minus 4 would wrap to a huge number.
  summary.duplicate_count =
      summary.raw_row_count > summary.canonical_contact_count ? summary.raw_row_count - summary.canonical_contact_count : 0;
  co_return summary;
}

}  // namespace tavrel::agent
