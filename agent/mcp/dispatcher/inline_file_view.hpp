#pragma once
// The read-back view of a file-inline message: the file's name, its decoded size and its Base64
// content while that is small enough to hand to a host; for a larger file, a hint naming the read
// call that fetches the raw body instead.
//
// Pure and synchronous; safe from any thread. The content is never decoded into memory: its size is
// taken from the text's form.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// {"kind": "file", "filename", "content_type": "application/octet-stream", "decoded_bytes",
// "bytes_b64", "oversize", "read_hint"} for a body {"f": name, "d": Base64, ...}; absent when the
// body is not such an object or a small file's "d" is not strict Base64. A "d" of more than 87,382
// groups of four is oversize by its length alone (an upper estimate of its size, not validated).
std::optional<nlohmann::ordered_json> decode_file_inline(std::string_view body, std::string_view message_id);

}  // namespace tavrel::agent::mcp
