#pragma once
// The public web root authorities the relay client trusts, compiled into the program at build time
// from the ca-certificates package's Mozilla set. The operating system's store is never read.

#include <span>
#include <string_view>

namespace tavrel::zizaru {

// One PEM certificate per entry; static storage.
std::span<const std::string_view> compiled_root_pems();

}  // namespace tavrel::zizaru
