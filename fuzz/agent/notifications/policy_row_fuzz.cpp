// Policy rows edited outside the store: any eleven column values, of any stored type, decode to a
// policy or to a database error, never to an exception. What decodes holds only what the columns
// said: weekdays exactly the integers 0 to 255 of a JSON array, quiet hours only with both hours
// (their low 8 bits).
//
// Input: the eleven column values separated by 0x1F; each value's first byte picks its type ('N'
// NULL, 'I' an integer of the decimal digits after it, 'R' a real, 'B' a blob, else the whole value
// as text).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/notifications/policy.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/sql_rows.hpp"

namespace {

using namespace tavrel::agent;

constexpr std::string_view kRow =
    "SELECT ?1 AS target_type, ?2 AS target_id, ?3 AS policy, ?4 AS show_preview, ?5 AS sound, ?6 AS keywords, "
    "?7 AS quiet_hours_start, ?8 AS quiet_hours_end, ?9 AS quiet_hours_weekdays, ?10 AS emergency_keywords, "
    "?11 AS exception_contacts";

SqlValue column_value(std::string_view field) {
  if (field.empty()) return std::string();
  const std::string rest(field.substr(1));
  switch (field.front()) {
    case 'N':
      return std::monostate{};
    case 'I':
      return static_cast<std::int64_t>(std::strtoll(rest.c_str(), nullptr, 10));
    case 'R':
      return std::strtod(rest.c_str(), nullptr);
    case 'B':
      return Blob(rest.begin(), rest.end());
    default:
      return std::string(field);
  }
}

std::vector<SqlValue> columns_of(std::string_view input) {
  std::vector<SqlValue> values;
  while (values.size() < 11) {
    const auto cut = input.find('\x1F');
    values.push_back(column_value(input.substr(0, cut)));
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  return values;
}

// The weekdays a text column holds when it is a JSON array of integers 0 to 255.
std::optional<std::vector<std::uint8_t>> expected_weekdays(const SqlValue& column) {
  const auto* text = std::get_if<std::string>(&column);
  if (text == nullptr) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<std::uint8_t> days;
  for (const auto& day : json) {
    if (!day.is_number_unsigned() || day.get<std::uint64_t>() > 255) return std::nullopt;
    days.push_back(static_cast<std::uint8_t>(day.get<std::uint64_t>()));
  }
  return days;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  static const std::shared_ptr<Database> db = [] {
    std::array<std::uint8_t, 32> key{};
    return Database::open(":memory:", key).value();
  }();
  const auto values = columns_of(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<Result<std::optional<notifications::NotificationPolicy>>> decoded;
  try {
    decoded.emplace(db->with_connection([&](Connection& c) {
      return sql::first_row<notifications::NotificationPolicy>(c, kRow, values, notifications::read_policy_row);
    }));
  } catch (...) {
    std::abort();
  }
  // A NULL or non-integer flag, or a column of the wrong type: a database error, nothing else.
  if (!*decoded) {
    if (decoded->error().kind() != AgentErrorKind::kDatabase) std::abort();
    return 0;
  }
  if (!**decoded) std::abort();  // the SELECT always yields its one row
  const auto& policy = ***decoded;
  const bool both_hours = !std::holds_alternative<std::monostate>(values[6]) &&
                          !std::holds_alternative<std::monostate>(values[7]);
  if (policy.quiet_hours.has_value() != both_hours) std::abort();
  if (policy.quiet_hours) {
    const auto* start = std::get_if<std::int64_t>(&values[6]);
    const auto* end = std::get_if<std::int64_t>(&values[7]);
    if (start != nullptr && policy.quiet_hours->start_hour != static_cast<std::uint8_t>(*start)) std::abort();
    if (end != nullptr && policy.quiet_hours->end_hour != static_cast<std::uint8_t>(*end)) std::abort();
  }
  // The strict reader refuses some texts nlohmann accepts (duplicate keys, deep nesting, ...), so a
  // decoded list must match the lenient reading, and an absent one may stand for either.
  if (policy.quiet_hours && policy.quiet_hours->weekdays &&
      policy.quiet_hours->weekdays != expected_weekdays(values[8])) {
    std::abort();
  }
  return 0;
}
