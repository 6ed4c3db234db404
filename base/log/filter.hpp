#pragma once
// The event filter: a list of `target=level` directives and bare levels, matched by longest
// target prefix.
//
// A Filter is immutable after construction and safe to share between threads.

#include "base/log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base::log {

// The level names are trace, debug, info, warn, error, and "off" (nothing from that target),
// compared without regard to ASCII case.
inline constexpr std::string_view kDefaultFilter = "tavrel_zizaru=info,tavrel_agent=info";
inline constexpr const char* kFilterVariable = "TAVREL_LOG";

class Filter {
 public:
  // One directive. An empty target is a bare level, which matches every target. `min` is the
  // least severe admitted level; kOff admits nothing.
  struct Directive {
    std::string target;
    int min;
    bool operator==(const Directive&) const = default;
  };
  static constexpr int kOff = 5;

  // Parses a directive list. Blank entries between commas are skipped, so "" and "," give a
  // filter without directives, which admits nothing. Returns nullopt when any entry is malformed
  // (unknown level, empty target, stray '='), or the text is not valid UTF-8.
  static std::optional<Filter> parse(std::string_view text);

  // The filter for a value of the filter variable: unset, unparsable or non-UTF-8 text gives the
  // default filter; anything else gives exactly the directives written.
  static Filter from_variable(const char* value);
  static Filter from_environment();  // reads TAVREL_LOG
  static Filter default_filter();

  // The cheap check: false when no directive could admit `level` at all.
  bool may_admit(Level level) const { return static_cast<int>(level) >= floor_; }
  // Whether the longest directive whose target begins `target` admits `level`.
  bool admits(Level level, std::string_view target) const;

  // Directives ordered by decreasing target length (the matching order).
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  Filter() = default;
  std::vector<Directive> directives_;
  int floor_ = kOff;  // the most verbose level any directive admits
};

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace tavrel::base::log
