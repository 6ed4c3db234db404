#pragma once
// The creation statements of agent.db in creation order (41 tables, 49 indexes, each with
// IF NOT EXISTS) and the 16 metadata rows seeded into a new file.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tavrel::agent {

inline constexpr std::size_t kSchemaStatementCount = 90;
inline constexpr std::size_t kSeedRowCount = 16;
inline constexpr std::int64_t kLatestSchemaVersion = 17;

extern const std::array<std::string_view, kSchemaStatementCount> kSchemaStatements;
extern const std::array<std::pair<std::string_view, std::string_view>, kSeedRowCount> kSeedRows;

}  // namespace tavrel::agent
