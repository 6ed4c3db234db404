// The first byte picks the platform (discord, whatsapp, telegram, another), the rest is the id.
// Any chat id on any of the four kinds of platform: an accepted id is what that platform's rule
// allows (checked here on ASCII alone: no edge or inner space, only digits where digits are asked),
// and a refusal that quotes the id quotes it whole, at its end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/push_route_rules.hpp"

namespace {

bool ascii_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ascii_space_at_edge(std::string_view id) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  return kSpace.find(id.front()) != std::string_view::npos || kSpace.find(id.back()) != std::string_view::npos;
}

void check_accepted(std::string_view platform, std::string_view id) {
  if (id.empty() || ascii_space_at_edge(id)) std::abort();
  if (platform == "telegram") {
    if (!ascii_digits(id.starts_with('-') ? id.substr(1) : id)) std::abort();
  } else if (platform == "whatsapp") {
    if (!ascii_digits(id.starts_with('+') ? id.substr(1) : id)) std::abort();
  } else if (platform == "discord") {
    if (id.find_first_of(" \t\n\"';|") != std::string_view::npos) std::abort();
    if (id == "#" || id == "user:" || id == "channel:") std::abort();
  } else if (id.find_first_of(" \t\n\v\f\r") != std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kPlatforms[] = {"discord", "whatsapp", "telegram", "slack"};
  const std::string_view platform = kPlatforms[data[0] % 4];
  const std::string_view id(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto verdict = tavrel::agent::mcp::validate_chat_id(platform, id);
  if (verdict) {
    check_accepted(platform, id);
  } else {
    const std::string& text = verdict.error();
    if (text.find("; got ") != std::string::npos && !text.ends_with("; got " + std::string(id))) std::abort();
  }
  if (tavrel::agent::mcp::chat_id_hint(platform).empty()) std::abort();
  return 0;
}
