#pragma once
// Structured events: a level, a target, a message and named fields.
//
// emit() is safe from any thread. An event the process-wide filter rejects costs one filter
// lookup and formats nothing. Field values are rendered plainly (text without quotes), with every
// control character escaped, so one event is always exactly one line.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavrel::base::log {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// A field value borrowed for the duration of the emit() call.
struct Value {
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view, std::span<const std::string>> v;

  Value(bool b) : v(b) {}  // NOLINT(implicit)
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : v(static_cast<std::int64_t>(i)) {}  // NOLINT(implicit)
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Value(I i) : v(static_cast<std::uint64_t>(i)) {}  // NOLINT(implicit)
  Value(double d) : v(d) {}                                   // NOLINT(implicit)
  Value(std::string_view s) : v(s) {}                         // NOLINT(implicit)
  Value(const std::string& s) : v(std::string_view(s)) {}     // NOLINT(implicit)
  Value(const char* s) : v(std::string_view(s)) {}            // NOLINT(implicit)
  Value(std::span<const std::string> list) : v(list) {}       // NOLINT(implicit)
  Value(const std::vector<std::string>& list) : v(std::span<const std::string>(list)) {}  // NOLINT(implicit)
};

struct Field {
  std::string_view name;
  Value value;
};

// Whether the process-wide filter admits an event of `level` for `target`.
bool enabled(Level level, std::string_view target);

// Writes one event through the process-wide pipeline when the filter admits it.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kError, target, message, fields);
}

}  // namespace tavrel::base::log
