// Any value of the filter variable gives either the default filter or exactly the directives it
// names: every directive of the result is an entry of the text, with that entry's level.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log/filter.hpp"

namespace {

using tavrel::base::log::Filter;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int level_of(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (name.size() != kNames[i].size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size(); ++j) {
      const char c = (name[j] >= 'A' && name[j] <= 'Z') ? static_cast<char>(name[j] - 'A' + 'a') : name[j];
      same = same && c == kNames[i][j];
    }
    if (same) return i;
  }
  return -1;
}

// Whether some comma-separated entry of `text` spells `d`.
bool written(std::string_view text, const Filter::Directive& d) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view entry = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (d.target.empty() && level_of(entry) == d.min) return true;
    } else if (trim(entry.substr(0, eq)) == d.target && level_of(trim(entry.substr(eq + 1))) == d.min) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An environment value ends at its first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::string_view(text.c_str()).size());

  const Filter f = Filter::from_variable(text.c_str());
  const auto parsed = Filter::parse(text);
  if (!parsed) {
    if (f.directives() != Filter::default_filter().directives()) std::abort();
    return 0;
  }
  if (f.directives() != parsed->directives()) std::abort();
  for (const auto& d : f.directives()) {
    if (!written(text, d)) std::abort();
  }
  // Admission follows the longest matching directive.
  for (const auto& d : f.directives()) {
    const auto level = static_cast<tavrel::base::log::Level>(d.min < 5 ? d.min : 4);
    const std::string target = d.target + "::x";
    if (d.min < 5 && !f.admits(level, target)) {
      // Only a longer directive matching the same target may overrule this one.
      bool overruled = false;
      for (const auto& other : f.directives()) {
        overruled = overruled || (other.target.size() > d.target.size() && target.starts_with(other.target));
      }
      if (!overruled) std::abort();
    }
  }
  return 0;
}
