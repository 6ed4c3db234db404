/*
 * Turns comma-separated filter text into an ordered list of directives and answers whether an
 * event passes it. Parsing is all or nothing: one malformed entry rejects the whole text, and the
 * variable-reading path then falls back to the default filter. Parsing also fixes the sort order
 * and the floor that matching later relies on.
 */
#include "base/log/filter.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace tavrel::base::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<int> level_from_name(std::string_view name) {
  // The index is the severity that admits() compares with the integer value of Level, so the order
  // must match that enum; "off" lands on 5, which is kOff.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (iequals(name, kNames[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '=' || c == ',';
  });
}

}  // namespace

bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }

std::optional<Filter> Filter::parse(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  Filter f;
  std::size_t pos = 0;
  // pos may equal the size, giving an empty last entry that is skipped; the next pos is size + 1,
  // which ends the loop.
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view entry = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;

    Directive d;
    // Splits at the first '=', so "a=b=info" yields the level "b=info" and is rejected.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      const auto level = level_from_name(entry);
      if (!level) return std::nullopt;
      d = Directive{std::string(), *level};
    } else {
      const std::string_view target = trim(entry.substr(0, eq));
      const auto level = level_from_name(trim(entry.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      d = Directive{std::string(target), *level};
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(f.directives_, [&](const Directive& old) { return old.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // With "a=warn,b=debug" the floor is 1, so trace is refused without a scan.
  for (const auto& d : f.directives_) f.floor_ = std::min(f.floor_, d.min);
  return f;
}

// kDefaultFilter must stay parsable, because the result is dereferenced unchecked.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_variable(const char* value) {
  if (value == nullptr) return default_filter();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : default_filter();
}

Filter Filter::from_environment() { return from_variable(std::getenv(kFilterVariable)); }

bool Filter::admits(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  if (l < floor_) return false;
  for (const auto& d : directives_) {
    // The first match decides, even when it refuses: with "net=debug,net.http=warn", info from
    // "net.http.x" is refused. A bare level has an empty target, so it sorts last and catches the
    // rest.
    if (target.starts_with(d.target)) return l >= d.min;
  }
  return false;
}

}  // namespace tavrel::base::log
