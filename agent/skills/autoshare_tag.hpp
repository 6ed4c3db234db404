#pragma once
// The contacts autoshared skills go to: those whose stored tags carry "auto-share".

#include <optional>
#include <string>

namespace tavrel::agent::skills {

// Whether a contact's stored tags (a JSON list of strings; none when never set) hold exactly
// "auto-share". A value that is not such a list holds no tag at all.
bool holds_auto_share_tag(const std::optional<std::string>& tags);

}  // namespace tavrel::agent::skills
