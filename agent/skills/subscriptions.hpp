#pragma once
// The store of skill subscriptions: one skill_subscriptions row per subscription, moved through
// requested -> active | declined, active -> revoked. The inbound pipeline records a contact's
// request, response and revocation here; the subscription tools use the same operations.
//
// Blocking: each operation runs its statements on the calling thread under the database lock, one
// hold per statement (a state update's read and guarded write are separate holds). Call from the blocking pool.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent::skills {

enum class SubscriptionState : std::uint8_t { Requested = 0, Active = 1, Declined = 2, Revoked = 3 };

// "requested", "active", "declined", "revoked".
std::string_view subscription_state_text(SubscriptionState state);
// "Requested", "Active", "Declined", "Revoked".
std::string_view subscription_state_display(SubscriptionState state);
// Exact, case-sensitive match of the stored texts; none for anything else.
std::optional<SubscriptionState> parse_subscription_state(std::string_view text);
// Whether a row in `from` may move to `to` (a repeat of the same state is allowed).
bool subscription_transition_allowed(SubscriptionState from, SubscriptionState to);

struct SkillSubscriptionRow {
  std::string subscription_id;
  std::string contact_id;
  std::vector<std::uint8_t> kol_pubkey;
  std::string skill_name;
  SubscriptionState state = SubscriptionState::Requested;
  std::optional<std::vector<std::uint8_t>> signed_manifest;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SkillSubscriptionRow&) const = default;
};

class SubscriptionError {
 public:
  enum class Kind : std::uint8_t { NotFound, InvalidTransition, PeerProtocolTooOld, DatabaseFailure };

  // Only so that result types can hold an error slot; never reported as such.
  SubscriptionError() : kind_(Kind::DatabaseFailure) {}
  static SubscriptionError not_found(std::string subscription_id);
  static SubscriptionError invalid_transition(SubscriptionState from, SubscriptionState to);
  static SubscriptionError peer_protocol_too_old();
  static SubscriptionError database(AgentError error);

  Kind kind() const { return kind_; }
  // "subscription not found: {id}", "invalid state transition: {From} → {To}", "contact peer protocol
  // version < 7 (does not support subscription wire)", "database error: {agent error}".
  const std::string& display() const { return text_; }

 private:
  SubscriptionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SubscriptionResult = base::Expected<T, SubscriptionError>;

// A new row in 'requested' with no manifest, created_at = updated_at = now. An existing id is a
// DatabaseFailure (no upsert).
SubscriptionResult<SkillSubscriptionRow> insert_skill_subscription(Database& db, const std::string& subscription_id,
                                                                   const std::string& contact_id,
                                                                   std::span<const std::uint8_t> kol_pubkey,
                                                                   const std::string& skill_name,
                                                                   const base::Clock& clock);
// The row, NotFound with the id, or DatabaseFailure. A stored state text that is none of the four
// reads as Requested.
SubscriptionResult<SkillSubscriptionRow> get_skill_subscription(Database& db, const std::string& subscription_id);
// Reads the row, refuses a transition the table does not allow (nothing written), then sets the
// state, the manifest only when given, and updated_at = now, provided the row still holds the
// state read; otherwise it reads and checks again, so of two racing updates the loser sees the
// winner's state and fails with InvalidTransition when the table forbids the move.
SubscriptionResult<void> update_skill_subscription_state(Database& db, const std::string& subscription_id,
                                                         SubscriptionState state,
                                                         std::optional<std::vector<std::uint8_t>> signed_manifest,
                                                         const base::Clock& clock);

// Rows in 'requested', most recently changed first, at most `limit` (0: none; negative: all).
SubscriptionResult<std::vector<SkillSubscriptionRow>> list_pending_skill_subscriptions(Database& db,
                                                                                      std::int64_t limit);
// Every row of the contact whatever its state, most recently changed first.
SubscriptionResult<std::vector<SkillSubscriptionRow>> list_skill_subscriptions_for_contact(
    Database& db, const std::string& contact_id);

// The number of rows in each stored state text; a state without rows is absent.
SubscriptionResult<std::map<std::string, std::int64_t>> count_skill_subscriptions_by_state(Database& db);

}  // namespace tavrel::agent::skills
