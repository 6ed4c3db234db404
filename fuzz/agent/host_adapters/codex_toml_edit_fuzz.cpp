// Codex's config.toml with the Tavrel entry installed and removed: an edit is refused only for a
// text that is not TOML or has no table for the servers, never by its own self-check; a second
// install changes nothing; and for a file without a Tavrel entry or a bare [mcp_servers] header
// that ends with a line end, install then uninstall gives back the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/host_adapters/toml_edit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::host_adapters;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TomlServerEntry entry{"/opt/tavrel-zizaru", std::map<std::string, std::string>{{"TAVREL_PROFILE_ID", "codex"}}};
  const auto installed = toml_install_server(text, entry);
  if (!installed) {
    if (installed.error().kind == TomlEditError::Kind::kSelfCheck) std::abort();
    return 0;
  }
  const auto again = toml_install_server(*installed, entry);
  if (!again || *again != *installed) std::abort();
  const auto removed = toml_uninstall_server(*installed);
  if (!removed) std::abort();
  const bool plain = text.find("tavrel") == std::string_view::npos && text.find("[mcp_servers]") == std::string_view::npos &&
                     text.find("mcp_servers ]") == std::string_view::npos && text.find("\"mcp_servers\"") == std::string_view::npos &&
                     text.find("'mcp_servers'") == std::string_view::npos && text.find('\r') == std::string_view::npos &&
                     (text.empty() || text.back() == '\n');
  if (plain && *removed != text) std::abort();
  return 0;
}
