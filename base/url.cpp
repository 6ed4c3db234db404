#include "base/url.hpp"

namespace tavrel::base {

std::string redact_url_userinfo(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  const std::string_view rest = url.substr(start);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);  // the '@' lies in the path or query
  // No user-info before the '@' or no host after it: not a URL we can read, so show nothing of it.
  if (at == 0 || at + 1 == authority.size()) return "***";
  std::string out(url.substr(0, start));
  out += "***";
  out += rest.substr(at);
  return out;
}

}  // namespace tavrel::base
