#pragma once
// A file path as SQL text for VACUUM INTO: UTF-8 with every single quote doubled.

#include <filesystem>
#include <string>

#include "agent/core/error.hpp"

namespace tavrel::agent {

// Fails with AgentError::Database "non-UTF8 path for VACUUM INTO" or
// "path contains NUL byte for VACUUM INTO".
Result<std::string> escape_vacuum_path(const std::filesystem::path& path);

}  // namespace tavrel::agent
