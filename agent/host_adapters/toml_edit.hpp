#pragma once
// In-place edits of Codex's config.toml: the [mcp_servers.tavrel] block is removed or (re)written
// as whole lines, and every other line, comments included, stays as it was. The TOML reader finds
// the table headers (never a "[x]" line inside a multi-line string or array) and checks the result:
// it must read back as the original document with exactly this edit applied.
// Pure functions on borrowed text; safe from any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent::host_adapters {

struct TomlEditError {
  enum class Kind {
    kParse,      // not TOML: the reader's text with its place
    kNotTable,   // "mcp_servers" is an inline table or another value
    kSelfCheck,  // the edited text did not read back as the expected document
  };
  Kind kind;
  std::string message;
};

template <class T>
using TomlEditResult = base::Expected<T, TomlEditError>;

// The server entry written as [mcp_servers.tavrel] (and [mcp_servers.tavrel.env] when `env` has
// entries, in name order).
struct TomlServerEntry {
  std::string command;
  std::optional<std::map<std::string, std::string>> env;
};

// Lets a test spoil the edited text before the self-check reads it back.
struct TomlEditSeams {
  std::function<void(std::string&)> before_check;
};

// Writes the Tavrel block: the old block and any "tavrel" keys of [mcp_servers] go, a [mcp_servers]
// header left without keys goes (its comments stay), and the new block takes the first removed
// section's place, else follows the last mcp_servers.* table's last key line, else the file's last
// non-blank line. Error kNotTable when "mcp_servers" is no table.
TomlEditResult<std::string> toml_install_server(std::string_view text, const TomlServerEntry& entry,
                                                const TomlEditSeams& seams = {});

// Removes the Tavrel block, then a [mcp_servers] header left without keys. A "mcp_servers" that is
// no table leaves the text unchanged.
TomlEditResult<std::string> toml_uninstall_server(std::string_view text, const TomlEditSeams& seams = {});

// A TOML basic string: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00XX.
std::string toml_basic_string(std::string_view text);

}  // namespace tavrel::agent::host_adapters
