/*
 * Splits a log path into a directory and a file name prefix, and converts between points in time,
 * UTC days and the dates in daily file names. The path is handled purely as text, without touching
 * the file system. The date text is built from the same day computation that callers can use
 * directly, so both change at UTC midnight.
 */
#include "base/log/log_path.hpp"

#include "base/log/filter.hpp"

#include <fmt/format.h>

#include <vector>

namespace tavrel::base::log {

LogPathParts derive_log_path(const std::filesystem::path& p) {
  const std::string& text = p.native();
  const bool rooted = !text.empty() && text.front() == '/';
  // Components the way a path reads: separators collapse, and "." vanishes except at the start.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && (rooted || !parts.empty())) continue;
    parts.push_back(part);
  }
  // Reached for "", "/" and "/.", which leave no component to split off.
  if (parts.empty()) return {std::filesystem::path("."), std::string(kDefaultLogPrefix)};

  std::string dir = rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Skipping the separator before the first component keeps a rooted path from starting with
    // "//": "/a/b/c" gives "/a/b", while a bare "c" gives an empty directory.
    if (i > 0) dir += '/';
    dir += parts[i];
  }
  const std::string_view last = parts.back();
  const bool ordinary = last != "." && last != ".." && valid_utf8(last);
  return {std::filesystem::path(dir), ordinary ? std::string(last) : std::string(kDefaultLogPrefix)};
}

// Floor rounds towards the past, so an hour before the 1970 epoch still falls on 1969-12-31;
// truncation would give 1970-01-01.
std::chrono::sys_days utc_day(SystemTime t) { return std::chrono::floor<std::chrono::days>(t); }

std::string utc_date(SystemTime t) {
  const std::chrono::year_month_day ymd{utc_day(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<std::chrono::sys_days> dated_file_day(std::string_view name, std::string_view prefix) {
  // The 11 is the dot plus ten date characters; checking the length first keeps every fixed index
  // below in bounds.
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view date = name.substr(prefix.size() + 1);
  const auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      v = v * 10 + (date[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4);
  const auto m = digits(5, 2);
  const auto d = digits(8, 2);
  if (!y || !m || !d || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone would let 2023-02-30 through, which the conversion to days would turn into March
  // 2.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

}  // namespace tavrel::base::log
