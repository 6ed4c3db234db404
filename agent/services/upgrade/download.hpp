#pragma once
// The verified download of a release executable: `curl` fetches it into the data directory's
// "downloads" folder and the file is kept only when its SHA-256 equals the expected digest. Nothing
// here runs the file. Blocking: the setup helper, a short synchronous process, is the caller.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "base/process/child.hpp"

namespace tavrel::base {
class Clock;
}  // namespace tavrel::base

namespace tavrel::agent {

struct DownloadOptions {
  // curl must end before its caller, which stops the setup helper at 300 s, gives up on it.
  std::chrono::seconds curl_limit{240};
  base::ChildEnv env;  // curl's environment (PATH decides which curl runs)
};

// Runs `curl -sL -o {data_dir}/downloads/tavrel-zizaru-{unix seconds} {url}` and checks the file's
// digest. Errors (kUpgrade): "invalid download url: {url}" (not http:// or https://; nothing is
// started or made), "create downloads dir: ", "curl failed: ", "download timed out after {n}s",
// "download failed (exit {status}): {stderr}", "read downloaded file: ", "read: ",
// "SHA-256 mismatch: expected {}, got {}". The file is removed after a failed, timed-out or
// mismatched download.
Result<std::filesystem::path> download_release(std::string_view url, std::string_view sha256,
                                               const std::filesystem::path& data_dir, const base::Clock& clock,
                                               const DownloadOptions& options = {});

}  // namespace tavrel::agent
