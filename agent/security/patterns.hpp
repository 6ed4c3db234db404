#pragma once
// The fixed patterns of the inbound text work: the two masks of the preview sanitiser, the
// plain-language rewrite table and the invite-link pattern.
//
// Each is compiled lazily on first use, once per process, and shared read-only afterwards; every
// function here is safe from any thread and never fails.

#include <span>
#include <string>
#include <string_view>

#include "agent/security/pattern.hpp"

namespace tavrel::agent::security {

// One rewrite step: every match of `pattern` is replaced by `replacement` (empty deletes it).
struct RewriteEntry {
  const Pattern* pattern;
  std::string_view replacement;
};

// A 64-digit hexadecimal identifier; masked as "[redacted-id]".
const Pattern& hex_id_pattern();
// A relay address (host beginning "relay." / "relay-", or a path beginning "/ws" / "/relay"); "[hidden]".
const Pattern& relay_url_pattern();
// An invite link of the deployment's web host in free text.
const Pattern& invite_link_pattern();

// The sixteen rewrite entries, in the order they are applied.
std::span<const RewriteEntry> banned_patterns();

// Applies `entries` in order, each to the output of the one before.
std::string rewrite_with(std::string_view text, std::span<const RewriteEntry> entries);
// Technical names into plain words: the sixteen entries of banned_patterns() in order.
std::string plain_language_rewrite(std::string_view text);

}  // namespace tavrel::agent::security
