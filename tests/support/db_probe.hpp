#pragma once
// One-value reads of an agent's database for tests: a number, or a text, from a query that
// selects exactly that. A failed query or an empty result reads as a value no test expects.

#include <cstdint>
#include <string>

#include "agent/agent_core.hpp"

namespace tavrel::test {

inline std::int64_t query_count(agent::AgentCore& core, const std::string& sql) {
  auto v = core.db->with_connection([&](agent::Connection& c) { return c.query_value<std::int64_t>(sql); });
  return v && *v ? **v : -1;
}

inline std::string query_text(agent::AgentCore& core, const std::string& sql) {
  auto v = core.db->with_connection([&](agent::Connection& c) { return c.query_value<std::string>(sql); });
  return v && *v ? **v : std::string("<none>");
}

}  // namespace tavrel::test
