#pragma once
// The environment as a function of the variable's name, so that tests (and two agents in one
// process) never write the process environment. Nothing here caches it.

#include <functional>
#include <optional>
#include <string>

namespace tavrel::base {

// The value of one environment variable as raw bytes; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// Reads the process environment.
EnvReader process_env_reader();

// A variable's value when set and valid UTF-8.
std::optional<std::string> utf8_env(const EnvReader& env, const char* name);

}  // namespace tavrel::base
