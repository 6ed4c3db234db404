/*
 * Decides whether an Authorization value carries the current IPC token. Cheap checks on the
 * header's form come first, so a malformed value is refused without reading the token file.
 */
#include "zizaru/ipc/bearer.hpp"

#include <sodium.h>

#include <string_view>

#include "zizaru/ipc/auth.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kScheme = "Bearer ";

bool header_text(std::string_view value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool check_ipc_bearer(const std::optional<std::string>& authorization, const std::filesystem::path& data_dir) {
  if (!authorization) return false;
  const std::string_view value = *authorization;
  if (!header_text(value) || !value.starts_with(kScheme)) return false;
  // The presented token is not trimmed, unlike the file's: one trailing space makes 65 characters
  // against 64 and fails.
  const std::string_view provided = value.substr(kScheme.size());
  // Read into locked memory that is wiped when it goes; an unreadable file leaves no token.
  auto file = read_ipc_token(data_dir);
  if (!file) return false;
  // This is a view into the locked memory, so `file` must outlive it.
  const std::string_view token = trimmed({reinterpret_cast<const char*>(file->data()), file->size()});
  // An empty token must fail here, or a bare "Bearer " would match an empty file. The comparison
  // below also needs equal lengths.
  if (token.empty() || provided.size() != token.size()) return false;
  return sodium_memcmp(provided.data(), token.data(), token.size()) == 0;
}

}  // namespace tavrel::zizaru
