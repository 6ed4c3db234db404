/*
 * Writes typed C++ values as members of an ordered JSON object. The writers of nested values build
 * their object or array first and then move it into the target in one assignment. Absent optionals
 * become an explicit null, whereas the clock drift is left out altogether when it does not apply.
 * Among the writers, put_path alone returns an error.
 */
#include "agent/core/json_members.hpp"

#include "base/utf8.hpp"

namespace tavrel::agent {

namespace {
std::string key(std::string_view name) { return std::string(name); }
}  // namespace

void put_text(OrderedJson& obj, std::string_view name, std::string_view value) { obj[key(name)] = std::string(value); }

void put_optional_text(OrderedJson& obj, std::string_view name, const std::optional<std::string>& value) {
  // Both arms are wrapped because the conditional operator needs one common type for a string and
  // a null.
  obj[key(name)] = value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void put_bool(OrderedJson& obj, std::string_view name, bool value) { obj[key(name)] = value; }

void put_optional_bool(OrderedJson& obj, std::string_view name, std::optional<bool> value) {
  obj[key(name)] = value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void put_unsigned(OrderedJson& obj, std::string_view name, std::uint64_t value) { obj[key(name)] = value; }
void put_signed(OrderedJson& obj, std::string_view name, std::int64_t value) { obj[key(name)] = value; }

void put_optional_signed(OrderedJson& obj, std::string_view name, std::optional<std::int64_t> value) {
  obj[key(name)] = value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void put_float(OrderedJson& obj, std::string_view name, double value) {
  // JSON has no notation for NaN or infinity, so the null is chosen here explicitly.
  obj[key(name)] = std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

base::Expected<void, std::string> put_path(OrderedJson& obj, std::string_view name, const std::filesystem::path& value) {
  const std::string& bytes = value.native();
  // Checked before the assignment, so a failed call leaves obj untouched. By default nlohmann's
  // dump throws on a string that is not UTF-8, which would surface far from the path that caused
  // it.
  if (!base::is_valid_utf8(std::string_view(bytes))) {
    return base::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  obj[key(name)] = bytes;
  return {};
}

void put_text_list(OrderedJson& obj, std::string_view name, const std::vector<std::string>& values) {
  OrderedJson list = OrderedJson::array();
  for (const auto& v : values) list.push_back(v);
  obj[key(name)] = std::move(list);
}

void put_small_uint_list(OrderedJson& obj, std::string_view name, const std::vector<std::uint8_t>& values) {
  OrderedJson list = OrderedJson::array();
  for (auto v : values) list.push_back(static_cast<unsigned>(v));
  obj[key(name)] = std::move(list);
}

void put_quiet_hours(OrderedJson& obj, const std::optional<QuietHours>& value) {
  if (!value) {
    obj["quiet_hours"] = nullptr;
    return;
  }
  OrderedJson q = OrderedJson::object();
  put_unsigned(q, "start_hour", value->start_hour);
  put_unsigned(q, "end_hour", value->end_hour);
  // Absent and empty differ: no list gives null, an empty list gives [].
  if (value->weekdays) {
    put_small_uint_list(q, "weekdays", *value->weekdays);
  } else {
    q["weekdays"] = nullptr;
  }
  obj["quiet_hours"] = std::move(q);
}

void put_clock_drift(OrderedJson& obj, const ConnectionState& state) {
  // In any other state obj is not touched, so readers find the member missing rather than null.
  if (state.kind == ConnectionStateKind::ClockDrift) put_signed(obj, "clock_drift_secs", state.drift_secs);
}

void put_upgrade_check_result(OrderedJson& obj, const std::optional<UpgradeCheckResult>& value) {
  if (!value) {
    obj["_upgrade_check_result"] = nullptr;
    return;
  }
  OrderedJson u = OrderedJson::object();
  put_text(u, "current_version", value->current_version);
  put_text(u, "latest_version", value->latest_version);
  put_bool(u, "up_to_date", value->up_to_date);
  put_bool(u, "security_update", value->security_update);
  put_bool(u, "protocol_incompatible", value->protocol_incompatible);
  put_bool(u, "in_rollout", value->in_rollout);
  obj["_upgrade_check_result"] = std::move(u);
}

std::string_view json_text(OpenClawSchemaKind v) { return v == OpenClawSchemaKind::V1 ? "v1" : "unknown"; }

std::string_view json_text(OpenClawConfidence v) {
  // Indexed by the enum value, so the texts must follow the declaration order: Low is 2 and gives
  // "low". A value outside the enum would read past the table.
  static constexpr std::string_view kTexts[] = {"high", "medium", "low"};
  return kTexts[static_cast<std::size_t>(v)];
}

std::string_view json_text(OpenClawSource v) {
  // The same rule holds here: StateDirActiveMcp is value 3 and takes the fourth text.
  static constexpr std::string_view kTexts[] = {"explicit_hint",     "running_gateway_argv",      "cli_introspection",
                                                "state_dir_active_mcp", "single_candidate_fallback", "default_fallback",
                                                "ambiguous"};
  return kTexts[static_cast<std::size_t>(v)];
}

// Strings must be UTF-8 by this point, since dump() throws otherwise; put_text and put_text_list
// copy theirs without a check.
std::string compact_json(const OrderedJson& obj) { return obj.dump(); }

}  // namespace tavrel::agent
