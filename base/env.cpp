/*
 * Wraps getenv in a callable and filters what a reader returns, so unset and malformed values look
 * alike after utf8_env.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace tavrel::base {

EnvReader process_env_reader() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, since a later setenv may change getenv's storage.
    return std::string(value);
  };
}

std::optional<std::string> utf8_env(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tavrel::base
