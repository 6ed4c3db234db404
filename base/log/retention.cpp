/*
 * Lists the log directory, picks out the dated files of one prefix, sorts them by age and removes
 * the surplus from the old end. A failed listing ends the pass with a warning before anything is
 * deleted.
 */
#include "base/log/retention.hpp"

#include "base/log/log_path.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrel::base::log {

void retention_pass(LogFs& fs, const std::filesystem::path& dir, std::string_view prefix, const WarnFn& warn) {
  auto listing = fs.list(dir);
  if (!listing) {
    warn(fmt::format("Error reading the log directory/files: {}\n", listing.error().message()));
    return;
  }
  struct Candidate {
    SystemTime age;
    std::string name;
  };
  std::vector<Candidate> candidates;
  for (auto& entry : *listing) {
    if (!entry.regular) continue;
    const auto day = dated_file_day(entry.name, prefix);
    if (!day) continue;
    // Without a creation time, the age is midnight UTC of the date in the name.
    candidates.push_back({entry.created.value_or(SystemTime{*day}), std::move(entry.name)});
  }
  if (candidates.size() <= kLogFilesKept) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(a.age, a.name) < std::tie(b.age, b.name); });
  // Nine dated files give an excess of three, so the first three in sorted order go.
  const std::size_t excess = candidates.size() - kLogFilesKept;
  for (std::size_t i = 0; i < excess; ++i) {
    const std::filesystem::path file = dir / candidates[i].name;
    if (const auto ec = fs.remove(file)) {
      warn(fmt::format("Failed to remove old log file {}: {}\n", file.native(), ec.message()));
    }
  }
}

}  // namespace tavrel::base::log
