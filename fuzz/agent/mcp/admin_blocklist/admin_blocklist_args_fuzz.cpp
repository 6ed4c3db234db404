// The admin blocklist tools over arbitrary arguments and an arbitrary operator token: the input's
// first line is the token variable's value (no line: the variable is unset), the rest the argument
// JSON. Either tool may succeed only when the arguments carry exactly that token, and then its
// result names a well-formed hash; every refusal is one of the two error kinds.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/admin_tools.hpp"
#include "base/utf8.hpp"

namespace {

using tavrel::agent::AgentErrorKind;

bool is_lower_hex_hash(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <class Outcome>
void check(const Outcome& outcome, const nlohmann::ordered_json& args, const std::optional<std::string>& token) {
  if (!outcome) {
    const auto kind = outcome.error().kind();
    if (kind != AgentErrorKind::kSecurityBlocked && kind != AgentErrorKind::kMessaging) std::abort();
    return;
  }
  if (!token || token->empty() || !tavrel::base::is_valid_utf8(*token)) std::abort();
  if (!args.is_object()) std::abort();
  const auto given = args.find("admin_token");
  if (given == args.end() || !given->is_string() || given->get<std::string>() != *token) std::abort();
  const auto& result = *outcome;
  if (!result.contains("mailbox_id_hash") || !is_lower_hex_hash(result["mailbox_id_hash"].template get<std::string>())) {
    std::abort();
  }
  if (result.contains("reason") && result["reason"].template get<std::string>().size() > 256) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  std::optional<std::string> token;
  std::string_view json_text = input;
  if (line_end != std::string_view::npos) {
    token = std::string(input.substr(0, line_end));
    json_text = input.substr(line_end + 1);
  }
  const auto args = nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  const tavrel::base::EnvReader env = [&token](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TAVREL_AGENT_ADMIN_TOKEN") return token;
    return std::nullopt;
  };
  check(tavrel::agent::mcp::admin_blocklist_add(args, env), args, token);
  check(tavrel::agent::mcp::admin_blocklist_remove(args, env), args, token);
  return 0;
}
