/*
 * Turns rows of `notification_policies` into NotificationPolicy values and back, and picks the
 * policy that holds for a contact. On the way in, read_policy_row finds the columns by name,
 * fetches them, stops at the first error and only then fills the policy; list columns pass through
 * ListColumnReader. On the way out, policy_values lays the fields out in the order of the save
 * statement's parameters. The store's three operations are coroutines that hand a database job to
 * another thread and await it. Those jobs refer to values in the coroutine's frame, so each must
 * be awaited before its coroutine ends.
 */
#include "agent/notifications/policy.hpp"

#include <array>
#include <charconv>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/storage/sql_rows.hpp"
#include "base/json_scan.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::notifications {

namespace {

// Shared by load_policy and resolve_in, which both bind the target type first and the id second.
// The selected columns stand in the order of PolicyColumn, which lets policy_columns hit on its
// first guess.
constexpr std::string_view kSelectPolicy =
    "SELECT target_type, target_id, policy, show_preview, sound, keywords, quiet_hours_start, quiet_hours_end, "
    "quiet_hours_weekdays, emergency_keywords, exception_contacts FROM notification_policies "
    "WHERE target_type = ?1 AND target_id = ?2";

// The twelve parameters are filled by position from policy_values, so a column added here needs
// its value at the same place there. SQLite replaces a row only when the new one breaks a
// uniqueness constraint, so keeping one row per target rests on such a constraint over target_type
// and target_id.
constexpr std::string_view kSavePolicy =
    "INSERT OR REPLACE INTO notification_policies (target_type, target_id, policy, show_preview, sound, keywords, "
    "quiet_hours_start, quiet_hours_end, quiet_hours_weekdays, emergency_keywords, exception_contacts, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The row's columns, found by name.
enum class PolicyColumn : std::uint8_t {
  TargetType,
  TargetId,
  Policy,
  ShowPreview,
  Sound,
  Keywords,
  QuietStart,
  QuietEnd,
  QuietWeekdays,
  EmergencyKeywords,
  ExceptionContacts,
};
// Indexed by PolicyColumn, so both lists must keep the same order and length: the positions array
// takes its size from here, and get_column takes the name for its error from here.
constexpr std::string_view kPolicyColumnNames[] = {
    "target_type", "target_id",          "policy",          "show_preview",         "sound",
    "keywords",    "quiet_hours_start",  "quiet_hours_end", "quiet_hours_weekdays", "emergency_keywords",
    "exception_contacts"};
using PolicyColumnPositions = std::array<int, std::size(kPolicyColumnNames)>;

// Where each column is in `row` (-1: absent), in one walk over its column names: the engine decodes
// a row for every notification, and a search per column would walk the names eleven times.
PolicyColumnPositions policy_columns(const Statement& row) {
  PolicyColumnPositions positions;
  // A std::array of int starts out uninitialised; -1 is what the searches below and get_column
  // test for.
  positions.fill(-1);
  const int count = row.column_count();
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(row.raw(), i);
    // SQLite gives a null name when it runs out of memory. The column then stays at -1 and is
    // reported as missing if it is one that is needed.
    if (name == nullptr) continue;
    // The store's own SELECT names them in this order: try the same position first.
    const std::size_t guess = static_cast<std::size_t>(i);
    // The bound is tested before either array is indexed, since a row may have more columns than
    // are known here. For a row that starts with `updated_at, target_type`, column 1 is first
    // compared with "target_id", fails, and the search below stores positions[0] = 1.
    if (guess < positions.size() && positions[guess] < 0 && kPolicyColumnNames[guess] == name) {
      positions[guess] = i;
      continue;
    }
    for (std::size_t c = 0; c < positions.size(); ++c) {
      // Skipping names already found makes the first of two equally named columns win. A name that
      // matches nothing is ignored.
      if (positions[c] < 0 && kPolicyColumnNames[c] == name) {
        positions[c] = i;
        break;
      }
    }
  }
  return positions;
}

// Turns an absent column into a database error that names it, before the row is asked for an
// invalid position. `column` serves only that message; the value is read from `position`.
template <class T>
Result<T> get_column(const Statement& row, int position, PolicyColumn column) {
  if (position < 0) {
    return fail(AgentError::database("no such column: " +
                                     std::string(kPolicyColumnNames[static_cast<std::size_t>(column)])));
  }
  return row.get<T>(position);
}

// The list columns are written by this store, but a row edited by hand must not fail a
// notification: anything the strict scanner refuses, or that is no array of the wanted kind, reads
// as nothing. The elements are taken straight from the scan, without building a document: the
// engine decodes a row for every notification.
class ListColumnReader final : public base::json::ScanHandler {
 public:
  enum class Want : std::uint8_t { kTexts, kWeekdays };

  // Keeps a view of the text, not a copy, so the text must outlive the reader. Both users pass a
  // string that their own caller holds.
  ListColumnReader(std::string_view text, Want want) : text_(text), want_(want) {}

  // Whether the whole text is one array of the wanted elements.
  bool read() {
    // The scanner calls back into the overrides below, which return false to refuse a value. After
    // a refusal the lists may be partly filled: `["a", 1]` leaves "a" in texts_, so the callers
    // must drop the lists when this returns false. seen_array_ also demands that an array was
    // really opened.
    auto end = base::json::scan(text_, kListNestingLimit, *this);
    return end && *end == base::json::ScanEnd::kComplete && seen_array_;
  }
  std::vector<std::string>& texts() { return texts_; }
  std::vector<std::uint8_t>& weekdays() { return weekdays_; }

  bool null_value(base::json::Span) override { return false; }
  bool bool_value(base::json::Span, bool) override { return false; }
  // Weekdays are integers as written, without sign, fraction or exponent, from 0 to 255.
  bool number_value(base::json::Span span, base::json::NumberForm form) override {
    // Only numbers directly inside the outer array count, and only for a weekday list. `1.0` and
    // `1e2` are refused by their written form, whatever their value.
    if (want_ != Want::kWeekdays || depth_ != 1 || !form.integral || form.negative) return false;
    const std::string_view digits = text_.substr(span.begin, span.size());
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The value is parsed in 64 bits and then compared, so 256 is refused instead of wrapping to
    // 0. A number too long for 64 bits fails through parsed.ec.
    if (parsed.ec != std::errc{} || value > 255) return false;
    weekdays_.push_back(static_cast<std::uint8_t>(value));
    return true;
  }
  bool string_value(base::json::Span, std::string_view decoded) override {
    if (want_ != Want::kTexts || depth_ != 1) return false;
    texts_.emplace_back(decoded);
    return true;
  }
  bool begin_object(std::size_t) override { return false; }
  bool member_name(base::json::Span, std::string_view, bool) override { return false; }
  bool end_object(base::json::Span) override { return false; }
  bool begin_array(std::size_t) override {
    // A second level is refused at its opening bracket, so `[[1]]` fails as a whole instead of
    // being flattened.
    if (depth_ != 0) return false;
    depth_ = 1;
    seen_array_ = true;
    return true;
  }
  bool end_array(base::json::Span) override {
    // Plain zero is enough, because begin_array never lets the depth go beyond 1.
    depth_ = 0;
    return true;
  }

 private:
  static constexpr std::size_t kListNestingLimit = 128;

  const std::string_view text_;
  const Want want_;
  int depth_ = 0;
  bool seen_array_ = false;
  std::vector<std::string> texts_;
  std::vector<std::uint8_t> weekdays_;
};

// NULL, text that cannot be read and a stored `[]` all come out as the same empty list. One wrong
// element empties the whole list, as no partial result is kept.
std::vector<std::string> text_list_column(const std::optional<std::string>& text) {
  if (!text) return {};
  ListColumnReader reader(*text, ListColumnReader::Want::kTexts);
  if (!reader.read()) return {};
  // texts() returns an lvalue reference, so without the move the whole list would be copied.
  return std::move(reader.texts());
}

// Unlike the text lists, this keeps absent apart from empty: `[]` gives a present list with no
// days, while NULL or a refused text gives no list at all.
std::optional<std::vector<std::uint8_t>> weekdays_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  ListColumnReader reader(*text, ListColumnReader::Want::kWeekdays);
  if (!reader.read()) return std::nullopt;
  return std::move(reader.weekdays());
}

// Compact, never throwing: text that is not UTF-8 (possible only from a caller inside the
// process) is written with replacement characters rather than failing the save.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string text_list_json(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list come out as `[]`; a default-constructed
  // value would be written as `null`.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& v : values) array.push_back(v);
  return compact(array);
}

// Writes {1, 5} as `[1,5]`, the plain integer form that ListColumnReader::number_value accepts on
// the way back.
std::string weekdays_json(const std::vector<std::uint8_t>& values) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto v : values) array.push_back(static_cast<unsigned>(v));
  return compact(array);
}

std::vector<SqlValue> policy_values(const NotificationPolicy& p, std::int64_t updated_at) {
  // These keep their default-constructed value unless quiet hours are set, and weekdays also
  // unless a list is given. An empty but present weekday list is still written, as `[]`.
  SqlValue start, end, weekdays;
  if (p.quiet_hours) {
    start = static_cast<std::int64_t>(p.quiet_hours->start_hour);
    end = static_cast<std::int64_t>(p.quiet_hours->end_hour);
    if (p.quiet_hours->weekdays) weekdays = weekdays_json(*p.quiet_hours->weekdays);
  }
  // Element n of this list fills parameter ?n of kSavePolicy, counting from 1. A change in order
  // here would put values into the wrong columns without any type check to catch it.
  return {std::string(policy_target_text(p.target_type)),
          p.target_id,
          std::string(p.policy.text()),
          std::int64_t{p.show_preview ? 1 : 0},
          std::int64_t{p.sound ? 1 : 0},
          text_list_json(p.keywords),
          std::move(start),
          std::move(end),
          std::move(weekdays),
          text_list_json(p.emergency_keywords),
          text_list_json(p.exception_contacts),
          updated_at};
}

// The contact's row, else the global row, else the default; one statement, stepped for each.
Result<NotificationPolicy> resolve_in(Connection& c, const std::string& contact_id) {
  auto select = c.prepare_cached(kSelectPolicy);
  if (!select) return fail(std::move(select).error());
  // The order is the precedence. A contact row that says "active" therefore wins over a global row
  // that says "silent"; the two are never merged field by field.
  const SqlValue targets[2][2] = {{std::string(policy_target_text(PolicyTarget::Contact)), contact_id},
                                  {std::string(policy_target_text(PolicyTarget::Global)), std::string("*")}};
  for (const auto& target : targets) {
    sqlite3_reset(select->raw());  // ends the previous lookup's read; its bindings are replaced below
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // follow the reset above.
    if (auto bound = select->bind_all(target); !bound) return fail(std::move(bound).error());
    auto row = select->step();
    // A failed lookup ends the resolution. It does not fall through to the global row, which would
    // hide the error behind a different policy. A row that cannot be decoded is returned as an
    // error in the same way.
    if (!row) return fail(std::move(row).error());
    if (*row) return read_policy_row(*select);
  }
  return NotificationPolicy::default_policy();
}

}  // namespace

std::string_view policy_target_text(PolicyTarget target) {
  switch (target) {
    case PolicyTarget::Global:
      return "global";
    case PolicyTarget::Contact:
      return "contact";
    case PolicyTarget::Group:
      return "group";
  }
  // Reached only by a value that is none of the enumerators.
  return "global";
}

PolicyTarget policy_target_from_text(std::string_view text) {
  if (text == "contact") return PolicyTarget::Contact;
  if (text == "group") return PolicyTarget::Group;
  return PolicyTarget::Global;
}

// Knows the stored names only. The user's word "none" gives Active here but Silent in from_word,
// so user input must not come through this function.
PolicyKind PolicyKind::parse(std::string_view text) {
  if (text == "silent") return Silent;
  if (text == "mention_only") return MentionOnly;
  if (text == "custom") return Custom;
  return Active;
}

std::optional<PolicyKind> PolicyKind::from_word(std::string_view word) {
  struct Word {
    std::string_view text;
    Value kind;
  };
  // The entries must be in lower case, since the word is lowered before it is compared: "Mentions"
  // becomes "mentions" and gives MentionOnly.
  static constexpr Word kWords[] = {{"all", Active},    {"mentions", MentionOnly},     {"none", Silent},
                                    {"active", Active}, {"mention_only", MentionOnly}, {"silent", Silent},
                                    {"custom", Custom}};
  const std::string lowered = base::ascii_lower(word);
  for (const Word& w : kWords) {
    if (lowered == w.text) return PolicyKind(w.kind);
  }
  return std::nullopt;
}

// The texts must stay those that parse recognises, or a saved kind would read back as Active.
std::string_view PolicyKind::text() const {
  switch (value_) {
    case Active:
      return "active";
    case Silent:
      return "silent";
    case MentionOnly:
      return "mention_only";
    case Custom:
      return "custom";
  }
  return "active";
}

NotificationPolicy NotificationPolicy::default_policy() {
  NotificationPolicy p;
  // The member initialisers supply the other defaults. The keywords are added here and not there,
  // so a decoded row with an empty list stays empty instead of gaining them.
  p.emergency_keywords.assign(std::begin(kDefaultEmergencyKeywords), std::end(kDefaultEmergencyKeywords));
  return p;
}

OrderedJson policy_json(const NotificationPolicy& policy) {
  OrderedJson out = OrderedJson::object();
  put_text(out, "target_id", policy.target_id);
  put_text(out, "target_type", policy_target_text(policy.target_type));
  put_text(out, "policy", policy.policy.text());
  put_bool(out, "show_preview", policy.show_preview);
  put_bool(out, "sound", policy.sound);
  put_text_list(out, "keywords", policy.keywords);
  put_quiet_hours(out, policy.quiet_hours);
  put_text_list(out, "emergency_keywords", policy.emergency_keywords);
  put_text_list(out, "exception_contacts", policy.exception_contacts);
  return out;
}

// Fetches the columns in a fixed order, so with several bad ones the first in that order is
// reported. The optional types let NULL through; the others make a value mandatory.
Result<NotificationPolicy> read_policy_row(const Statement& row) {
  const auto columns = policy_columns(row);
  const auto at = [&columns](PolicyColumn c) { return columns[static_cast<std::size_t>(c)]; };
  auto target_type = get_column<std::string>(row, at(PolicyColumn::TargetType), PolicyColumn::TargetType);
  if (!target_type) return fail(std::move(target_type).error());
  auto target_id = get_column<std::string>(row, at(PolicyColumn::TargetId), PolicyColumn::TargetId);
  if (!target_id) return fail(std::move(target_id).error());
  auto kind = get_column<std::string>(row, at(PolicyColumn::Policy), PolicyColumn::Policy);
  if (!kind) return fail(std::move(kind).error());
  auto show_preview = get_column<bool>(row, at(PolicyColumn::ShowPreview), PolicyColumn::ShowPreview);
  if (!show_preview) return fail(std::move(show_preview).error());
  auto sound = get_column<bool>(row, at(PolicyColumn::Sound), PolicyColumn::Sound);
  if (!sound) return fail(std::move(sound).error());
  auto keywords = get_column<std::optional<std::string>>(row, at(PolicyColumn::Keywords), PolicyColumn::Keywords);
  if (!keywords) return fail(std::move(keywords).error());
  auto start = get_column<std::optional<std::int64_t>>(row, at(PolicyColumn::QuietStart), PolicyColumn::QuietStart);
  if (!start) return fail(std::move(start).error());
  auto end = get_column<std::optional<std::int64_t>>(row, at(PolicyColumn::QuietEnd), PolicyColumn::QuietEnd);
  if (!end) return fail(std::move(end).error());
  auto weekdays =
      get_column<std::optional<std::string>>(row, at(PolicyColumn::QuietWeekdays), PolicyColumn::QuietWeekdays);
  if (!weekdays) return fail(std::move(weekdays).error());
  auto emergency =
      get_column<std::optional<std::string>>(row, at(PolicyColumn::EmergencyKeywords), PolicyColumn::EmergencyKeywords);
  if (!emergency) return fail(std::move(emergency).error());
  auto exceptions =
      get_column<std::optional<std::string>>(row, at(PolicyColumn::ExceptionContacts), PolicyColumn::ExceptionContacts);
  if (!exceptions) return fail(std::move(exceptions).error());

  NotificationPolicy p;
  p.target_type = policy_target_from_text(*target_type);
  p.target_id = std::move(*target_id);
  p.policy = PolicyKind::parse(*kind);
  p.show_preview = *show_preview;
  p.sound = *sound;
  p.keywords = text_list_column(*keywords);
  // The first star opens the Result, so this tests whether the column was non-NULL, and midnight,
  // hour 0, still counts as set. If either hour is NULL the weekdays are dropped too.
  if (*start && *end) {
    p.quiet_hours = QuietHours{static_cast<std::uint8_t>(**start), static_cast<std::uint8_t>(**end),
                               weekdays_column(*weekdays)};
  }
  p.emergency_keywords = text_list_column(*emergency);
  p.exception_contacts = text_list_column(*exceptions);
  return p;
}

PolicyStore::Async<std::optional<NotificationPolicy>> DatabasePolicyStore::load_policy(PolicyTarget target_type,
                                                                                       std::string target_id) {
  // target_id is captured by reference: it lives in the coroutine's frame, which lasts until the
  // await below has finished.
  auto job = sql::on_db_owned(db_, [target_type, &target_id](Connection& c) {
    const SqlValue v[] = {std::string(policy_target_text(target_type)), target_id};
    return sql::first_row<NotificationPolicy>(c, kSelectPolicy, v, read_policy_row);
  });
  co_return co_await std::move(job);
}

PolicyStore::Async<void> DatabasePolicyStore::save_policy(NotificationPolicy policy) {
  // Built before the job is queued, so `updated_at` is the time of the call and not of the write.
  // The job only borrows the list.
  const std::vector<SqlValue> values = policy_values(policy, static_cast<std::int64_t>(clock_.unix_seconds_now()));
  auto job = sql::on_db_owned(db_, [&values](Connection& c) -> Result<void> {
    if (auto done = c.execute_cached(kSavePolicy, values); !done) return fail(std::move(done).error());
    return {};
  });
  co_return co_await std::move(job);
}

PolicyStore::Async<NotificationPolicy> DatabasePolicyStore::resolve_policy(std::string contact_id) {
  // Both lookups in one job under one hold of the lock, straight on the blocking pool: the engine
  // resolves a policy for every notification.
  Database* db = db_.get();
  const std::string* contact = &contact_id;
  auto job = base::spawn_blocking(
      [db, contact] { return db->with_connection([contact](Connection& c) { return resolve_in(c, *contact); }); });
  co_return co_await std::move(job);
}

}  // namespace tavrel::agent::notifications
