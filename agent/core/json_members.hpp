#pragma once
// Writers of JSON result members over nlohmann::ordered_json: objects keep the order in which
// members are written, a repeated name replaces its value in place, an absent optional and a
// non-finite number are null, and a path that is not UTF-8 fails the whole result.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/connection_state.hpp"
#include "base/expected.hpp"

namespace tavrel::agent {

using OrderedJson = nlohmann::ordered_json;

// An optional member's value: null when absent.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void put_text(OrderedJson& obj, std::string_view name, std::string_view value);
void put_optional_text(OrderedJson& obj, std::string_view name, const std::optional<std::string>& value);
void put_bool(OrderedJson& obj, std::string_view name, bool value);
void put_optional_bool(OrderedJson& obj, std::string_view name, std::optional<bool> value);
void put_unsigned(OrderedJson& obj, std::string_view name, std::uint64_t value);
void put_signed(OrderedJson& obj, std::string_view name, std::int64_t value);
void put_optional_signed(OrderedJson& obj, std::string_view name, std::optional<std::int64_t> value);
// NaN and both infinities are written as null.
void put_float(OrderedJson& obj, std::string_view name, double value);
// Error "path contains invalid UTF-8 characters" when the path's bytes are not UTF-8.
base::Expected<void, std::string> put_path(OrderedJson& obj, std::string_view name, const std::filesystem::path& value);
void put_text_list(OrderedJson& obj, std::string_view name, const std::vector<std::string>& values);
void put_small_uint_list(OrderedJson& obj, std::string_view name, const std::vector<std::uint8_t>& values);

struct QuietHours {
  std::uint8_t start_hour = 0;
  std::uint8_t end_hour = 0;
  std::optional<std::vector<std::uint8_t>> weekdays;
  bool operator==(const QuietHours&) const = default;
};
// `quiet_hours`: null, or {start_hour, end_hour, weekdays (null or an array)}.
void put_quiet_hours(OrderedJson& obj, const std::optional<QuietHours>& value);

// `clock_drift_secs`, written only in ClockDrift.
void put_clock_drift(OrderedJson& obj, const ConnectionState& state);

struct UpgradeCheckResult {
  std::string current_version;
  std::string latest_version;
  bool up_to_date = false;
  bool security_update = false;
  bool protocol_incompatible = false;
  bool in_rollout = false;
};
// `_upgrade_check_result`: null or the six members in order.
void put_upgrade_check_result(OrderedJson& obj, const std::optional<UpgradeCheckResult>& value);

enum class OpenClawSchemaKind : std::uint8_t { V1, Unknown };
enum class OpenClawConfidence : std::uint8_t { High, Medium, Low };
enum class OpenClawSource : std::uint8_t {
  ExplicitHint, RunningGatewayArgv, CliIntrospection, StateDirActiveMcp, SingleCandidateFallback, DefaultFallback,
  Ambiguous,
};
std::string_view json_text(OpenClawSchemaKind v);
std::string_view json_text(OpenClawConfidence v);
std::string_view json_text(OpenClawSource v);

// The setup helper's reply form: no blanks or line breaks.
std::string compact_json(const OrderedJson& obj);

}  // namespace tavrel::agent
