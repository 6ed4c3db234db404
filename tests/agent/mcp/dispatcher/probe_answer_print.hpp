#pragma once
// ProbeAnswer by its name in test failures, rather than as raw bytes.

#include <ostream>

#include "agent/mcp/dispatcher/setup_probes.hpp"

namespace tavrel::agent::mcp {

inline void PrintTo(ProbeAnswer answer, std::ostream* out) {
  *out << (answer == ProbeAnswer::Yes ? "Yes" : answer == ProbeAnswer::No ? "No" : "Unknown");
}

}  // namespace tavrel::agent::mcp
