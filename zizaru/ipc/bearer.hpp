#pragma once
// The token check of the push routes and the push stream, on either listener: unlike the TCP
// guard, it reads `ipc-token` anew at every call and trims it, so a token rewritten by hand (or
// ending in a line feed) is honoured at once.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::zizaru {

// True only when `authorization` is "Bearer " (case-sensitive, one space) followed by exactly the
// trimmed content of `<data_dir>/ipc-token`, and that content is not empty. A value holding a byte
// other than tab or visible ASCII is refused; an unreadable file is an empty token. The lengths are
// compared first, then the bytes in constant time. Synchronous: one small file read per call.
bool check_ipc_bearer(const std::optional<std::string>& authorization, const std::filesystem::path& data_dir);

}  // namespace tavrel::zizaru
