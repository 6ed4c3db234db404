#pragma once
// Reading the small files other programs leave for the probes: whole, on the calling thread, and
// never blocking on something that only looks like a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// The whole content of the regular file at `path` (links followed); none when it is missing, is no
// regular file (a directory, a FIFO) or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// `text` as JSON written by another program: valid UTF-8 and one JSON value, a member repeated
// within an object keeping its last value; none otherwise.
std::optional<nlohmann::ordered_json> parse_foreign_json(std::string_view text);

}  // namespace tavrel::agent::mcp
