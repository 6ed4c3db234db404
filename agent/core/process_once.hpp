#pragma once
// The two process-wide values that profile activation fixes, each at most once per process: the
// data directory (then returned by every resolve_data_dir) and the independent-profile key-store
// flag (handed to create_keystore by its callers). Thread-safe.

#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tavrel::agent {

// A second call fails with "data_dir already initialized for this process".
base::Expected<void, std::string> set_process_data_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> process_data_dir();

// A second call fails with "keystore policy already initialized for this process".
base::Expected<void, std::string> set_keystore_policy(bool independent_profile);
// False until set.
bool keystore_independent_policy();

}  // namespace tavrel::agent
