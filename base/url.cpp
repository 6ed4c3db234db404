#include "base/url.hpp"

namespace tavrel::base {

std::string redact_url_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  // Whoever connects through such a URL takes everything before its last '@' as user
  // information, past a '/' too, so the redaction cuts at the same place.
  if (at == start || at + 1 == url.size()) return "***";  // nothing readable on one side
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(at);
  return out;
}

}  // namespace tavrel::base
