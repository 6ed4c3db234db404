/*
 * Finds the data directory by trying its sources in order and falling through whenever one is
 * absent or unusable. The two file sources share one path: the file is read whole, checked as
 * UTF-8 and searched line by line for an assignment, whose value is trimmed and freed of quotes.
 * An unreadable file counts as having no assignment, so no source reports an error.
 */
#include "agent/core/data_dir.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "agent/core/process_once.hpp"
#include "base/home_dir.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

// Length of the Unicode white-space character starting at `at` (0 when none).
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

// Tries the last one, two and three bytes, three being the longest encoding in the table. The
// match must fill the tail exactly: for text ending in C2 A0, A0 alone is no match, but both bytes
// are, giving 2.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Removes every such character from both ends, paired or not.
std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One invalid sequence anywhere rejects the whole file, not just its line.
  if (in.bad() || !base::is_valid_utf8(content)) return std::nullopt;
  return content;
}

std::optional<std::string> from_file(const fs::path& path, std::string_view prefix) {
  auto content = read_utf8_file(path);
  if (!content) return std::nullopt;
  return find_assignment(*content, prefix);
}

}  // namespace

std::optional<std::string> find_assignment(std::string_view content, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // Accepts files with Windows line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line.front() != '#' && line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix) {
      // Trimming comes before the quotes are removed, so spaces inside quotes stay part of the
      // value. A line such as KEY="" is left with nothing and the search goes on.
      std::string_view value = trim(line.substr(prefix.size()));
      value = strip_char(value, '"');
      value = strip_char(value, '\'');
      if (!value.empty()) return std::string(value);
    }
    // The last line may lack a newline; this ends the loop after it, and after empty content.
    if (end == content.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

fs::path resolve_data_dir(const DataDirSources& sources, const base::EnvReader& env) {
  if (auto fixed = process_data_dir()) return *fixed;
  if (auto value = env("TAVREL_DATA_DIR"); value && !value->empty() && base::is_valid_utf8(*value)) {
    return fs::path(std::move(*value));
  }
  if (auto dir = from_file(sources.env_file, "TAVREL_DATA_DIR=")) return fs::path(*dir);
  if (auto dir = from_file(sources.unit_file, "Environment=TAVREL_DATA_DIR=")) return fs::path(*dir);
  // Without a home folder the result is the relative path "./.tavrel", which depends on the
  // working directory.
  return base::home_directory(env).value_or(".") / ".tavrel";
}

fs::path resolve_data_dir(const DataDirSources& sources) {
  return resolve_data_dir(sources, base::process_env_reader());
}

fs::path resolve_data_dir() { return resolve_data_dir(DataDirSources{}); }

fs::path agent_db_path() { return resolve_data_dir() / "agent.db"; }

}  // namespace tavrel::agent
