#pragma once
// An environment for a case: the variables of a map, nothing else, and the process's own untouched.

#include <map>
#include <optional>
#include <string>

#include "base/env.hpp"

namespace tavrel::test {

inline base::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tavrel::test
