/*
 * Fetches a release file with curl into the data directory's downloads folder and returns its path
 * only if its SHA-256 equals the expected one. The steps run in order on the calling thread: check
 * the URL, create the folder, run curl under a time limit, hash the result. A timeout, a failed
 * exit or a wrong digest removes the file before the error is returned.
 */
#include "agent/services/upgrade/download.hpp"

#include <cstring>
#include <system_error>

#include "agent/services/upgrade/binary_swap.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

AgentError download_error(std::string text) { return AgentError(AgentErrorKind::kUpgrade, std::move(text)); }

std::string exit_text(const base::ChildResult& result) {
  if (result.exit_code) return "exit status: " + std::to_string(*result.exit_code);
  return "signal: " + std::to_string(result.signal.value_or(0));
}

// The removal's own error is dropped so that the caller sees the failure that led to it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

Result<fs::path> download_release(std::string_view url, std::string_view sha256, const fs::path& data_dir,
                                  const base::Clock& clock, const DownloadOptions& options) {
  // Anything else would reach curl as an option (a leading "-") or as a scheme it should not fetch.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(download_error("invalid download url: " + std::string(url)));
  }
  const fs::path folder = data_dir / "downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(download_error("create downloads dir: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  const auto since = clock.system_now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative number in the file name.
  const auto seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const fs::path destination = folder / ("tavrel-zizaru-" + std::to_string(seconds));

  base::ChildSpec spec;
  spec.program = "curl";
  // With -L curl follows redirects. Without a fail option it also exits with 0 on an HTTP error
  // page, so the digest check below is what rejects such a page.
  spec.args = {"-sL", "-o", destination.string(), std::string(url)};
  spec.env = options.env;
  spec.stdin_bytes = std::string();
  spec.time_limit = options.curl_limit;
  spec.kill_grace = base::Nanos{0};
  const auto outcome = base::run_child_blocking(std::move(spec));
  if (!outcome) return fail(download_error("curl failed: " + outcome.error().message));
  // Tested before the exit result so that reaching the limit is reported as a timeout, not as a
  // failed exit.
  if (outcome->timed_out) {
    remove_quietly(destination);
    return fail(download_error("download timed out after " + std::to_string(options.curl_limit.count()) + "s"));
  }
  if (!outcome->succeeded()) {
    remove_quietly(destination);
    return fail(download_error("download failed (exit " + exit_text(*outcome) + "): " +
                               base::to_utf8_lossy(outcome->err.bytes)));
  }
  auto digest = file_sha256_hex(destination);
  if (!digest) {
    std::string text = digest.error().detail();
    // file_sha256_hex() words its open error for the running program; the 21 characters of that
    // prefix are replaced to fit a download. Its "read: " errors pass unchanged.
    if (text.starts_with("read current binary: ")) text = "read downloaded file: " + text.substr(21);
    return fail(download_error(std::move(text)));
  }
  // The comparison is exact, so `sha256` must be given in lower-case hex.
  if (*digest != sha256) {
    remove_quietly(destination);
    return fail(download_error("SHA-256 mismatch: expected " + std::string(sha256) + ", got " + *digest));
  }
  base::log::info("tavrel_agent::services::upgrade", "download verified", {{"path", destination.string()}});
  return destination;
}

}  // namespace tavrel::agent
