#pragma once
// Notification policies: how notifications about one contact, or about everybody ("*"), are handled
// (fully, silently, on mention only, or by custom rules; preview, sound, quiet hours, keywords that
// break through, exempt contacts). Each is one row of `notification_policies`; PolicyStore loads,
// saves and resolves them. The notification engine resolves a policy per notification, and the
// dispatcher's policy tools read and write them through the same store.
//
// The values are plain data. A PolicyStore is shared by every task and must be thread-safe; the
// database implementation runs each operation as one job under the database lock (a resolution's
// two lookups included), on the blocking pool. Stores log nothing; failures go to the caller.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/core/json_members.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
class Database;
class Statement;
}  // namespace tavrel::agent

namespace tavrel::agent::notifications {

// What a policy applies to (column `target_type`).
enum class PolicyTarget : std::uint8_t { Global, Contact, Group };

// "global", "contact", "group".
std::string_view policy_target_text(PolicyTarget target);
// "contact" and "group" are theirs; any other stored text reads as Global.
PolicyTarget policy_target_from_text(std::string_view text);

// The handling chosen (column `policy`). A class around the enum so that the reading rule lives
// with the type: PolicyKind::parse.
class PolicyKind {
 public:
  enum Value : std::uint8_t { Active, Silent, MentionOnly, Custom };

  constexpr PolicyKind(Value value = Active) : value_(value) {}  // NOLINT: converts like the enum
  constexpr operator Value() const { return value_; }            // NOLINT: switch and == on the enum

  // Exactly "silent", "mention_only" or "custom" select that kind (case-sensitive); every other
  // text, the empty one included, selects Active. Never fails: it reads the stored column.
  static PolicyKind parse(std::string_view text);
  // The kind a user's word names, in any ASCII case: the kinds' own names, and "all" (active),
  // "mentions" (mention_only) and "none" (silent), the words the policy tool offers. None for any
  // other word.
  static std::optional<PolicyKind> from_word(std::string_view word);
  // "active", "silent", "mention_only", "custom".
  std::string_view text() const;

 private:
  Value value_;
};

struct NotificationPolicy {
  PolicyTarget target_type = PolicyTarget::Global;
  std::string target_id = "*";  // a contact id, a group id, or "*" for the global policy
  PolicyKind policy = PolicyKind::Active;
  bool show_preview = true;
  bool sound = true;
  std::vector<std::string> keywords;
  std::optional<QuietHours> quiet_hours;
  std::vector<std::string> emergency_keywords;
  std::vector<std::string> exception_contacts;

  // The policy used when no row applies: global "*", active, preview and sound on, no keywords,
  // no quiet hours, the emergency keywords of kDefaultEmergencyKeywords, no exception contacts.
  // (`default` is a keyword, hence the name.)
  static NotificationPolicy default_policy();

  bool operator==(const NotificationPolicy&) const = default;
};

// The same list, in the same order, as the column default of `emergency_keywords`.
inline constexpr std::string_view kDefaultEmergencyKeywords[] = {"紧急", "SOS", "urgent", "emergency"};

// The JSON view, members in order: target_id, target_type, policy, show_preview, sound, keywords,
// quiet_hours (null or {start_hour, end_hour, weekdays (null or a list)}), emergency_keywords,
// exception_contacts.
OrderedJson policy_json(const NotificationPolicy& policy);

// Decodes one row of the store's SELECT (its eleven columns, by name). List columns are read as
// strict JSON (nesting limit 128): anything but an array of strings, NULL included, gives an empty
// list; weekdays are absent unless the column is an array of integers from 0 to 255. Quiet hours
// exist only when both hour columns are non-NULL (their low 8 bits). Database error for a NULL or
// non-integer `show_preview`/`sound`, or any column of the wrong stored type.
Result<NotificationPolicy> read_policy_row(const Statement& row);

class PolicyStore {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;

  virtual ~PolicyStore() = default;
  // The policy stored for exactly this target, or none.
  virtual Async<std::optional<NotificationPolicy>> load_policy(PolicyTarget target_type, std::string target_id) = 0;
  // Stores `policy` as a whole row, replacing any row of the same target, stamped with the time.
  virtual Async<void> save_policy(NotificationPolicy policy) = 0;
  // The contact's own policy, else the stored global "*" policy, else default_policy(). An error
  // of either load is returned at once. Group policies are never consulted here.
  virtual Async<NotificationPolicy> resolve_policy(std::string contact_id) = 0;
};

// The store over the agent database; `clock` stamps `updated_at` (Unix seconds, 0 before 1970) and
// must outlive the store.
class DatabasePolicyStore final : public PolicyStore {
 public:
  explicit DatabasePolicyStore(std::shared_ptr<Database> db, const base::Clock& clock = base::system_clock())
      : db_(std::move(db)), clock_(clock) {}

  Async<std::optional<NotificationPolicy>> load_policy(PolicyTarget target_type, std::string target_id) override;
  Async<void> save_policy(NotificationPolicy policy) override;
  Async<NotificationPolicy> resolve_policy(std::string contact_id) override;

 private:
  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

}  // namespace tavrel::agent::notifications
