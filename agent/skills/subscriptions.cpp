/*
 * Stores skill subscriptions as rows of skill_subscriptions and moves them through their states:
 * requested to active or declined, and active to revoked. Lookups and lists build their rows with
 * read_row, and updates check subscription_transition_allowed before a write that is guarded by
 * the state just read. Inside with_connection errors stay in the database layer's own type; each
 * public function turns them into a SubscriptionError on the way out. Times come from the caller's
 * clock, in whole seconds.
 */
#include "agent/skills/subscriptions.hpp"

#include <array>

namespace tavrel::agent::skills {

namespace {

// Indexed by the numeric value of SubscriptionState, here and in kDisplay, so both must follow the
// enumerators' order and grow with them. These texts are what the database stores: after changing
// one, existing rows would no longer parse.
constexpr std::array<std::string_view, 4> kTexts = {"requested", "active", "declined", "revoked"};
constexpr std::array<std::string_view, 4> kDisplay = {"Requested", "Active", "Declined", "Revoked"};

// read_row fetches columns by position, so this list and those of the two list queries must keep
// the same eight columns in the same order.
constexpr std::string_view kSelectRow =
    "SELECT subscription_id, contact_id, kol_pubkey, skill_name, state, signed_manifest, created_at, updated_at "
    "FROM skill_subscriptions WHERE subscription_id = ?1";

std::int64_t now_of(const base::Clock& clock) { return static_cast<std::int64_t>(clock.unix_seconds_now()); }

// Expects the statement to stand on a row. All columns are fetched and checked before any is moved
// into the result, so a failure yields an error and no half-filled row.
Result<SkillSubscriptionRow> read_row(const Statement& s) {
  SkillSubscriptionRow row;
  auto id = s.get<std::string>(0);
  auto contact = s.get<std::string>(1);
  auto key = s.get<Blob>(2);
  auto name = s.get<std::string>(3);
  auto state = s.get<std::string>(4);
  // Read as optional because the column is NULL from insertion until an update supplies a
  // manifest.
  auto manifest = s.get<std::optional<Blob>>(5);
  auto created = s.get<std::int64_t>(6);
  auto updated = s.get<std::int64_t>(7);
  if (!id) return fail(std::move(id).error());
  if (!contact) return fail(std::move(contact).error());
  if (!key) return fail(std::move(key).error());
  if (!name) return fail(std::move(name).error());
  if (!state) return fail(std::move(state).error());
  if (!manifest) return fail(std::move(manifest).error());
  if (!created) return fail(std::move(created).error());
  if (!updated) return fail(std::move(updated).error());
  row.subscription_id = std::move(*id);
  row.contact_id = std::move(*contact);
  row.kol_pubkey = std::move(*key);
  row.skill_name = std::move(*name);
  // Unknown state text does not fail the read but shows as Requested, so one odd row cannot make a
  // whole list unreadable.
  row.state = parse_subscription_state(*state).value_or(SubscriptionState::Requested);
  row.signed_manifest = std::move(*manifest);
  row.created_at = *created;
  row.updated_at = *updated;
  return row;
}

// Runs a query whose columns match read_row and collects all its rows. No match gives an empty
// vector, not an error; a failure on any row discards those already read.
SubscriptionResult<std::vector<SkillSubscriptionRow>> query_subscription_rows(Database& db, std::string_view sql,
                                                                             std::vector<SqlValue> params) {
  // The statement lives inside the callback and the rows are copied out, so nothing refers to the
  // connection once with_connection returns.
  auto rows = db.with_connection([&](Connection& c) -> Result<std::vector<SkillSubscriptionRow>> {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = stmt->bind_all(params); !bound) return fail(std::move(bound).error());
    std::vector<SkillSubscriptionRow> out;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
      if (!*step) break;
      auto row = read_row(*stmt);
      if (!row) return fail(std::move(row).error());
      out.push_back(std::move(*row));
    }
    return out;
  });
  if (!rows) return base::unexpected(SubscriptionError::database(std::move(rows).error()));
  return std::move(*rows);
}

}  // namespace

std::string_view subscription_state_text(SubscriptionState state) { return kTexts[static_cast<std::size_t>(state)]; }
std::string_view subscription_state_display(SubscriptionState state) {
  return kDisplay[static_cast<std::size_t>(state)];
}

// Matches the stored lower-case spelling exactly, so "Active" does not parse. The matching index
// is the enumerator's value.
std::optional<SubscriptionState> parse_subscription_state(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<SubscriptionState>(i);
  }
  return std::nullopt;
}

bool subscription_transition_allowed(SubscriptionState from, SubscriptionState to) {
  using S = SubscriptionState;
  // Staying in a state is allowed even for Declined and Revoked. It lets an update replace the
  // manifest or refresh updated_at, for example with a new manifest for an active subscription.
  if (from == to) return true;
  switch (from) {
    case S::Requested:
      return to == S::Active || to == S::Declined;
    case S::Active:
      return to == S::Revoked;
    case S::Declined:
    case S::Revoked:
      return false;
  }
  return false;
}

SubscriptionError SubscriptionError::not_found(std::string subscription_id) {
  return {Kind::NotFound, "subscription not found: " + subscription_id};
}
// Uses the capitalised names, as in "invalid state transition: Declined → Active".
SubscriptionError SubscriptionError::invalid_transition(SubscriptionState from, SubscriptionState to) {
  return {Kind::InvalidTransition, "invalid state transition: " + std::string(subscription_state_display(from)) +
                                       " → " + std::string(subscription_state_display(to))};
}
SubscriptionError SubscriptionError::peer_protocol_too_old() {
  return {Kind::PeerProtocolTooOld, "contact peer protocol version < 7 (does not support subscription wire)"};
}
// Keeps only the error's displayed text; its own type and code are not available to callers
// afterwards.
SubscriptionError SubscriptionError::database(AgentError error) {
  return {Kind::DatabaseFailure, "database error: " + error.display()};
}

// Creates the row in the requested state without a manifest and returns it built from the
// arguments, not read back. If the database refuses the insert, the caller gets a database error.
SubscriptionResult<SkillSubscriptionRow> insert_skill_subscription(Database& db, const std::string& subscription_id,
                                                                   const std::string& contact_id,
                                                                   std::span<const std::uint8_t> kol_pubkey,
                                                                   const std::string& skill_name,
                                                                   const base::Clock& clock) {
  const std::int64_t now = now_of(clock);
  Blob key(kol_pubkey.begin(), kol_pubkey.end());
  // The literal 'requested' must equal the first entry of kTexts. ?5 is bound once and used twice,
  // so both times start out equal.
  auto inserted = db.execute(
      "INSERT INTO skill_subscriptions (subscription_id, contact_id, kol_pubkey, skill_name, state, signed_manifest, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'requested', NULL, ?5, ?5)",
      {subscription_id, contact_id, key, skill_name, now});
  if (!inserted) return base::unexpected(SubscriptionError::database(std::move(inserted).error()));
  // The key was passed to the insert as an lvalue and is therefore still whole, and can be moved
  // into the result.
  return SkillSubscriptionRow{subscription_id, contact_id, std::move(key), skill_name, SubscriptionState::Requested,
                              std::nullopt, now, now};
}

SubscriptionResult<SkillSubscriptionRow> get_skill_subscription(Database& db, const std::string& subscription_id) {
  const SqlValue id[] = {subscription_id};
  auto found = db.with_connection([&](Connection& c) -> Result<std::optional<SkillSubscriptionRow>> {
    auto stmt = c.prepare(kSelectRow);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = stmt->bind_all(id); !bound) return fail(std::move(bound).error());
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    // A missing row is a successful empty result here, which lets the code below report NotFound
    // apart from a database failure.
    if (!*step) return std::optional<SkillSubscriptionRow>{};
    auto row = read_row(*stmt);
    if (!row) return fail(std::move(row).error());
    return std::optional<SkillSubscriptionRow>(std::move(*row));
  });
  if (!found) return base::unexpected(SubscriptionError::database(std::move(found).error()));
  if (!*found) return base::unexpected(SubscriptionError::not_found(subscription_id));
  return std::move(**found);
}

SubscriptionResult<void> update_skill_subscription_state(Database& db, const std::string& subscription_id,
                                                         SubscriptionState state,
                                                         std::optional<std::vector<std::uint8_t>> signed_manifest,
                                                         const base::Clock& clock) {
  // Without a manifest this stays at its default and COALESCE keeps the stored one. A manifest can
  // thus be replaced through this function but not cleared.
  SqlValue manifest;
  if (signed_manifest) manifest = std::move(*signed_manifest);
  // The write only lands while the row still holds the state that was read, so two racing updates
  // cannot both pass the table check. States only move forward, so a row changes state at most
  // twice and a third round always settles.
  for (int round = 0; round < 3; ++round) {
    auto current = get_skill_subscription(db, subscription_id);
    if (!current) return base::unexpected(std::move(current).error());
    if (!subscription_transition_allowed(current->state, state)) {
      return base::unexpected(SubscriptionError::invalid_transition(current->state, state));
    }
    // If two callers both read requested and one writes active first, the other's write for
    // declined matches no row. Its next round reads active and fails with an invalid transition
    // from Active to Declined. The manifest is passed without being moved, so it is still there
    // for that round.
    auto updated = db.execute(
        "UPDATE skill_subscriptions SET state = ?2, signed_manifest = COALESCE(?3, signed_manifest), updated_at = ?4 "
        "WHERE subscription_id = ?1 AND state = ?5",
        {subscription_id, std::string(subscription_state_text(state)), manifest, now_of(clock),
         std::string(subscription_state_text(current->state))});
    if (!updated) return base::unexpected(SubscriptionError::database(std::move(updated).error()));
    // No row updated means that the state changed or the row vanished after the read; the next
    // round's read tells which.
    if (*updated > 0) return {};
  }
  // Unreachable while states only move forward; a row whose stored text is none of the four reads
  // as requested and never matches the guard.
  auto settled = get_skill_subscription(db, subscription_id);
  if (!settled) return base::unexpected(std::move(settled).error());
  return base::unexpected(SubscriptionError::invalid_transition(settled->state, state));
}

// Most recently changed first, at most `limit` rows. The filter compares the stored text, so a row
// with unknown state text is not listed here although read_row would show it as Requested.
SubscriptionResult<std::vector<SkillSubscriptionRow>> list_pending_skill_subscriptions(Database& db,
                                                                                      std::int64_t limit) {
  return query_subscription_rows(
      db,
      "SELECT subscription_id, contact_id, kol_pubkey, skill_name, state, signed_manifest, created_at, updated_at "
      "FROM skill_subscriptions WHERE state = ?1 ORDER BY COALESCE(updated_at, created_at) DESC LIMIT ?2",
      {std::string("requested"), limit});
}

// Returns subscriptions in every state, latest change first. A contact without any, or an unknown
// one, gives an empty list rather than NotFound.
SubscriptionResult<std::vector<SkillSubscriptionRow>> list_skill_subscriptions_for_contact(
    Database& db, const std::string& contact_id) {
  return query_subscription_rows(
      db,
      "SELECT subscription_id, contact_id, kol_pubkey, skill_name, state, signed_manifest, created_at, updated_at "
      "FROM skill_subscriptions WHERE contact_id = ?1 ORDER BY updated_at DESC",
      {contact_id});
}

// Keys are the stored state texts, unparsed, so unknown text gets a key of its own. A state
// without rows is absent instead of 0, and an empty table gives an empty map.
SubscriptionResult<std::map<std::string, std::int64_t>> count_skill_subscriptions_by_state(Database& db) {
  auto counted = db.with_connection([](Connection& c) -> Result<std::map<std::string, std::int64_t>> {
    auto stmt = c.prepare("SELECT state, COUNT(*) FROM skill_subscriptions GROUP BY state");
    if (!stmt) return fail(std::move(stmt).error());
    std::map<std::string, std::int64_t> counts;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
      if (!*step) break;
      auto state = stmt->get<std::string>(0);
      if (!state) return fail(std::move(state).error());
      auto count = stmt->get<std::int64_t>(1);
      if (!count) return fail(std::move(count).error());
      // GROUP BY yields each text once, so no count overwrites another.
      counts[std::move(*state)] = *count;
    }
    return counts;
  });
  if (!counted) return base::unexpected(SubscriptionError::database(std::move(counted).error()));
  return std::move(*counted);
}

}  // namespace tavrel::agent::skills
