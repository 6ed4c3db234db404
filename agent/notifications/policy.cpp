#include "agent/notifications/policy.hpp"

#include <nlohmann/json.hpp>

#include "agent/storage/sql_rows.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::notifications {

namespace {

constexpr std::string_view kSelectPolicy =
    "SELECT target_type, target_id, policy, show_preview, sound, keywords, quiet_hours_start, quiet_hours_end, "
    "quiet_hours_weekdays, emergency_keywords, exception_contacts FROM notification_policies "
    "WHERE target_type = ?1 AND target_id = ?2";

constexpr std::string_view kSavePolicy =
    "INSERT OR REPLACE INTO notification_policies (target_type, target_id, policy, show_preview, sound, keywords, "
    "quiet_hours_start, quiet_hours_end, quiet_hours_weekdays, emergency_keywords, exception_contacts, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The list columns are written by this store, but a row edited by hand must not fail a
// notification: anything the strict reader refuses, or that is no array of the wanted kind,
// reads as nothing.
std::optional<nlohmann::ordered_json> json_array_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  base::json::ReadOptions options;
  options.max_depth = 128;
  auto document = base::json::read_strict(*text, options);
  if (!document || !document->json().is_array()) return std::nullopt;
  return std::move(*document).take_json();
}

std::vector<std::string> text_list_column(const std::optional<std::string>& text) {
  auto array = json_array_column(text);
  if (!array) return {};
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> weekdays_column(const std::optional<std::string>& text) {
  auto array = json_array_column(text);
  if (!array) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Compact, never throwing: text that is not UTF-8 (possible only from a caller inside the
// process) is written with replacement characters rather than failing the save.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string text_list_json(const std::vector<std::string>& values) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& v : values) array.push_back(v);
  return compact(array);
}

std::string weekdays_json(const std::vector<std::uint8_t>& values) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto v : values) array.push_back(static_cast<unsigned>(v));
  return compact(array);
}

std::vector<SqlValue> policy_values(const NotificationPolicy& p, std::int64_t updated_at) {
  SqlValue start, end, weekdays;
  if (p.quiet_hours) {
    start = static_cast<std::int64_t>(p.quiet_hours->start_hour);
    end = static_cast<std::int64_t>(p.quiet_hours->end_hour);
    if (p.quiet_hours->weekdays) weekdays = weekdays_json(*p.quiet_hours->weekdays);
  }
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
  return "global";
}

PolicyTarget policy_target_from_text(std::string_view text) {
  if (text == "contact") return PolicyTarget::Contact;
  if (text == "group") return PolicyTarget::Group;
  return PolicyTarget::Global;
}

PolicyKind PolicyKind::parse(std::string_view text) {
  if (text == "silent") return Silent;
  if (text == "mention_only") return MentionOnly;
  if (text == "custom") return Custom;
  return Active;
}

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

Result<NotificationPolicy> read_policy_row(const Statement& row) {
  auto target_type = sql::get<std::string>(row, "target_type");
  if (!target_type) return fail(std::move(target_type).error());
  auto target_id = sql::get<std::string>(row, "target_id");
  if (!target_id) return fail(std::move(target_id).error());
  auto kind = sql::get<std::string>(row, "policy");
  if (!kind) return fail(std::move(kind).error());
  auto show_preview = sql::get<bool>(row, "show_preview");
  if (!show_preview) return fail(std::move(show_preview).error());
  auto sound = sql::get<bool>(row, "sound");
  if (!sound) return fail(std::move(sound).error());
  auto keywords = sql::get<std::optional<std::string>>(row, "keywords");
  if (!keywords) return fail(std::move(keywords).error());
  auto start = sql::get<std::optional<std::int64_t>>(row, "quiet_hours_start");
  if (!start) return fail(std::move(start).error());
  auto end = sql::get<std::optional<std::int64_t>>(row, "quiet_hours_end");
  if (!end) return fail(std::move(end).error());
  auto weekdays = sql::get<std::optional<std::string>>(row, "quiet_hours_weekdays");
  if (!weekdays) return fail(std::move(weekdays).error());
  auto emergency = sql::get<std::optional<std::string>>(row, "emergency_keywords");
  if (!emergency) return fail(std::move(emergency).error());
  auto exceptions = sql::get<std::optional<std::string>>(row, "exception_contacts");
  if (!exceptions) return fail(std::move(exceptions).error());

  NotificationPolicy p;
  p.target_type = policy_target_from_text(*target_type);
  p.target_id = std::move(*target_id);
  p.policy = PolicyKind::parse(*kind);
  p.show_preview = *show_preview;
  p.sound = *sound;
  p.keywords = text_list_column(*keywords);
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
  auto job = [target_type, &target_id](Connection& c) {
    const SqlValue v[] = {std::string(policy_target_text(target_type)), target_id};
    return sql::first_row<NotificationPolicy>(c, kSelectPolicy, v, read_policy_row);
  };
  co_return co_await sql::on_db(db_, job);
}

PolicyStore::Async<void> DatabasePolicyStore::save_policy(NotificationPolicy policy) {
  const std::vector<SqlValue> values = policy_values(policy, static_cast<std::int64_t>(clock_.unix_seconds_now()));
  auto job = [&values](Connection& c) -> Result<void> {
    if (auto done = c.execute_cached(kSavePolicy, values); !done) return fail(std::move(done).error());
    return {};
  };
  co_return co_await sql::on_db(db_, job);
}

PolicyStore::Async<NotificationPolicy> DatabasePolicyStore::resolve_policy(std::string contact_id) {
  // Both lookups under one hold of the lock, in one job: the engine resolves a policy for every
  // notification.
  auto job = [&contact_id](Connection& c) -> Result<NotificationPolicy> {
    const SqlValue targets[2][2] = {{std::string(policy_target_text(PolicyTarget::Contact)), contact_id},
                                    {std::string(policy_target_text(PolicyTarget::Global)), std::string("*")}};
    for (const auto& target : targets) {
      auto found = sql::first_row<NotificationPolicy>(c, kSelectPolicy, target, read_policy_row);
      if (!found) return fail(std::move(found).error());
      if (*found) return std::move(**found);
    }
    return NotificationPolicy::default_policy();
  };
  co_return co_await sql::on_db(db_, job);
}

}  // namespace tavrel::agent::notifications
