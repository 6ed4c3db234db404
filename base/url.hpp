#pragma once
// Redaction of credentials in URLs that are about to be logged or shown (proxy settings above all).

#include <string>
#include <string_view>

namespace tavrel::base {

// Replaces the user information of a URL with "***": everything after "//" (or from the start
// when the text has no scheme) up to the last '@'. A text with nothing before or after that '@'
// becomes "***" whole; texts without an '@' are returned unchanged.
std::string redact_url_userinfo(std::string_view url);

}  // namespace tavrel::base
