#pragma once
// Profile activation's process-once values are the agent library's (agent/core/process_once.hpp),
// beside the data-directory rule that reads one of them; the executable keeps these names.

#include "agent/core/process_once.hpp"

namespace tavrel::zizaru {

using agent::keystore_independent_policy;
using agent::process_data_dir;
using agent::set_keystore_policy;
using agent::set_process_data_dir;

}  // namespace tavrel::zizaru
