/*
 * Checks a path and doubles its quotes so that it can stand inside a single-quoted SQL literal,
 * whose outer quotes are not added here.
 */
#include "agent/backup/escape_vacuum_path.hpp"

#include "base/utf8.hpp"

namespace tavrel::agent {

Result<std::string> escape_vacuum_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!base::is_valid_utf8(text)) return fail(AgentError::database("non-UTF8 path for VACUUM INTO"));
  if (text.find('\0') != std::string::npos) return fail(AgentError::database("path contains NUL byte for VACUUM INTO"));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // a'b comes out as a''b.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace tavrel::agent
