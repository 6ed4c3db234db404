#pragma once
// Where the daily files live and what they are called: from a log file path P, the directory D
// and the name prefix N; a day's file is D/N.YYYY-MM-DD (UTC date).

#include "base/time.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base::log {

inline constexpr std::string_view kDefaultLogPrefix = "zizaru.log";

struct LogPathParts {
  std::filesystem::path dir;  // empty: the current directory
  std::string prefix;
};

// D is P without its final component ("." when P has none: empty or a root). N is that final
// component when it is an ordinary name in valid UTF-8, else "zizaru.log". A trailing separator
// does not make an empty final component: "/x/logs/" gives D "/x" and N "logs".
LogPathParts derive_log_path(const std::filesystem::path& p);

// The UTC date of `t` as YYYY-MM-DD.
std::string utc_date(SystemTime t);
// The UTC day that holds `t`.
std::chrono::sys_days utc_day(SystemTime t);

// The date of a file named exactly `prefix` + "." + a valid YYYY-MM-DD; nullopt for any other name.
std::optional<std::chrono::sys_days> dated_file_day(std::string_view name, std::string_view prefix);

}  // namespace tavrel::base::log
