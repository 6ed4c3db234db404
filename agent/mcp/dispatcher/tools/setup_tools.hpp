#pragma once
// The five setup tools. The work on the machine happens in the setup helper (this program started
// as `setup-helper`); installing and purging wait for a proof code that the user confirmed, held
// only in this process's session state. tavrel_verify_install without an install id checks the
// token files an installer left in the running core's data directory.
//
// An install script's digest is believed only from a manifest.json whose signature verifies: the
// data directory's manifest is a plain file, and anyone able to change install.sh could change its
// recorded digest as well.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/setup_helper.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// What the tools reach besides the context; tests replace each.
struct SetupToolSeams {
  SetupHelperRun run = process_setup_helper_run();
  // The running executable, beside which the install scripts lie; none when it cannot be named.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The key that must verify manifest.json before its install-script digests count; empty means
  // the release key built into the program.
  std::string release_key_hex;
};

// tavrel_setup_status, tavrel_setup_install, tavrel_setup_uninstall,
// tavrel_setup_uninstall_diagnostic, tavrel_verify_install.
void register_setup_tools(ToolRegistry& registry);

// None of these ends with an error: every outcome, a helper that failed included, is an answer.
boost::asio::awaitable<Result<nlohmann::ordered_json>> setup_status_tool(ToolContext& context,
                                                                          const SetupToolSeams& seams);
boost::asio::awaitable<Result<nlohmann::ordered_json>> setup_install_tool(ToolContext& context,
                                                                           const nlohmann::ordered_json& args);
boost::asio::awaitable<Result<nlohmann::ordered_json>> setup_uninstall_tool(ToolContext& context,
                                                                             const nlohmann::ordered_json& args,
                                                                             const SetupToolSeams& seams);
boost::asio::awaitable<Result<nlohmann::ordered_json>> setup_uninstall_diagnostic_tool(
    ToolContext& context, const nlohmann::ordered_json& args);
boost::asio::awaitable<Result<nlohmann::ordered_json>> verify_install_tool(ToolContext& context,
                                                                            const nlohmann::ordered_json& args,
                                                                            const SetupToolSeams& seams);

// Whether the signature of `manifest_text` verifies against `key_hex` (the built-in release key
// when empty).
bool manifest_signature_verifies(const std::string& manifest_text, const std::string& key_hex);

}  // namespace tavrel::agent::mcp
