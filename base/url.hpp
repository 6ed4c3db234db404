#pragma once
// Redaction of credentials in URLs that are about to be logged or shown (proxy settings above all).

#include <string>
#include <string_view>

namespace tavrel::base {

// Replaces the user-info of a URL with "***": everything after "//" (or from the start when the
// text has no scheme) up to the last '@' before the first '/', '?' or '#'. A text with an '@' that
// cannot be read that way becomes "***" whole; texts without user-info are returned unchanged.
std::string redact_url_userinfo(std::string_view url);

}  // namespace tavrel::base
