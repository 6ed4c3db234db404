#pragma once
// The data-directory rule is the agent library's (agent/core/data_dir.hpp), so that library code and
// every process resolve the same directory; the executable keeps reaching it by these names.

#include "agent/core/data_dir.hpp"

namespace tavrel::zizaru {

using agent::agent_db_path;
using agent::DataDirSources;
using agent::find_assignment;
using agent::resolve_data_dir;

}  // namespace tavrel::zizaru
