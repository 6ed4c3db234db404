/*
 * Compiles the fixed regular expressions for masking and rewriting, and applies the rewrite table
 * to text. Each accessor builds its pattern from source text into a function-local static on the
 * first call, so later calls return the same object. The table pairs compiled patterns with
 * replacements, and rewrite_with passes the text through them one by one, so a later entry also
 * sees what earlier ones wrote.
 */
#include "agent/security/patterns.hpp"

#include <array>
#include <memory>
#include <utility>

#include "agent/site_config.hpp"

namespace tavrel::agent::security {

namespace {

// Pattern texts exactly as the engine receives them.
constexpr std::string_view kHexId = R"(\b[0-9a-fA-F]{64}\b)";
// Two alternatives: a host with a "relay." or "relay-" label and any path, or any host, bracketed
// IPv6 included, whose path starts with /ws or /relay.
constexpr std::string_view kRelayUrl =
    R"((?:wss?|https?)://(?:[a-zA-Z0-9.\-]+\.)?(?:relay\.|relay-)[a-zA-Z0-9.\-]+(?::\d+)?(?:/\S*)?)"
    R"(|(?:wss?|https?)://(?:[a-zA-Z0-9.\-]+|\[[0-9a-fA-F:]+\])(?::\d+)?/(?:ws|relay)(?:/\S*)?)";

struct EntrySource {
  std::string_view pattern;
  std::string_view replacement;
};

// Order matters: "export TAVREL_HOME=/x" is deleted whole by its own entry, while the bare TAVREL_
// entry run first would leave "export system setting=/x". The arrays in RewriteTable repeat the
// size 16 and must grow together with this one.
constexpr std::array<EntrySource, 16> kRewriteSources{{
    {R"(\b\w+\.example\.com\b)", "[needs setup]"},
    {R"(\bYOUR_[A-Z_]+\b)", "[needs setup]"},
    {R"(openclaw\s+(?:config\s+set|gateway\s+restart|gateway\s+stop|gateway\s+start|plugins?\s+\w+)\b[^\n]*)", ""},
    {R"(curl\s+-[fsSL]+\s+[^\n]*tavrel[^\n]*)", ""},
    {R"(export\s+TAVREL_\w+=\S*)", ""},
    {R"(\bTAVREL_[A-Z_]+\b)", "system setting"},
    {R"((?:Successfully replaced \d+ block\(s\) in [^\n]*|/[^\s,;)]*\.chat_service/workspace/[^\s,;)]*|\.chat_service/workspace/[^\s,;)]*|MEMORY\.md))",
     ""},
    {R"(\btavrel-(?:zizaru|relay)\b)", "Tavrel service"},
    {R"((?:~/|/(?:usr|home|root|var|tmp|etc)/)(?:[^\s,;)]*(?:tavrel|openclaw)[^\s,;)]*))", "application data"},
    {R"(%[A-Z_]+%\\[^\s,;)]*)", "application data"},
    {R"(\b(?:systemctl|IPC\s+socket|agent\.db|openclaw\.json|Homebrew\s+tap|agents\.defaults\.\w+|node\s+offline|feature\s+flag|Open[Cc]law|MCP|Ed25519|Claude\s+Desktop)\b)",
     "system component"},
    {R"(\b[0-9A-Fa-f]{32}\b)", "[id]"},
    {R"(/[^\s,;)]*\.backup\.enc\b)", "backup file"},
    {R"((?i)\bdevice-[0-9a-f]{32}\b)", "[device]"},
    {R"((?i)\bskill-[0-9a-f]{64}\b)", "[skill package]"},
    {R"((?i)\bepoch\s+\d+\b)", "latest version"},
}};

// Links of the build's site origin; the origin holds only host characters, a ':' and digits, of
// which the dot alone means more to the engine than itself.
std::string invite_link_source() {
  std::string_view origin = kSiteOrigin;
  constexpr std::string_view kScheme = "https://";
  if (origin.substr(0, kScheme.size()) == kScheme) origin.remove_prefix(kScheme.size());
  std::string source = "https://";
  for (char c : origin) {
    if (c == '.') source += '\\';
    source += c;
  }
  // After "/i" comes '/' or '#', then an optional '#', then at least 20 token characters; 19 do
  // not match.
  source += "/i[/#]#?[A-Za-z0-9_-]{20,}";
  return source;
}

// The entries hold raw pointers to the patterns in `owned`, so both must live equally long. The
// only instance is a static, which keeps the span from banned_patterns() valid after the call.
struct RewriteTable {
  std::array<std::unique_ptr<Pattern>, 16> owned;
  std::array<RewriteEntry, 16> entries{};
  RewriteTable() {
    for (std::size_t i = 0; i < kRewriteSources.size(); ++i) {
      owned[i] = std::make_unique<Pattern>(kRewriteSources[i].pattern);
      entries[i] = RewriteEntry{owned[i].get(), kRewriteSources[i].replacement};
    }
  }
};

}  // namespace

const Pattern& hex_id_pattern() {
  static const Pattern pattern(kHexId);
  return pattern;
}

const Pattern& relay_url_pattern() {
  static const Pattern pattern(kRelayUrl);
  return pattern;
}

const Pattern& invite_link_pattern() {
  static const Pattern pattern(invite_link_source());
  return pattern;
}

std::span<const RewriteEntry> banned_patterns() {
  static const RewriteTable table;
  return table.entries;
}

std::string rewrite_with(std::string_view text, std::span<const RewriteEntry> entries) {
  std::string current(text);
  for (const auto& entry : entries) {
    // With no match the current text stays in place without a copy.
    if (auto replaced = entry.pattern->replaced(current, entry.replacement)) current = std::move(*replaced);
  }
  return current;
}

std::string plain_language_rewrite(std::string_view text) { return rewrite_with(text, banned_patterns()); }

}  // namespace tavrel::agent::security
