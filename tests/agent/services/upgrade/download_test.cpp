/*
 * Checks the fetching of a release: curl writes it under the data directory's downloads folder,
 * and it stays there only if its SHA-256 equals the expected text. Some cases run the real curl
 * against a loopback HTTP server, others put a shell script named curl first on PATH to control
 * how it behaves. After each failure the tests count the files in the downloads folder, since a
 * rejected or broken download must leave none behind.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/services/upgrade/download.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string for a file that cannot be opened, so a missing download fails the content
// check.
std::string download_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A port nothing listens on at the moment of asking.
int download_free_port() {
  // Binding with port 0 lets the kernel pick a free port, and getsockname reads back which one.
  // The socket never listens and is closed at once, so a later connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Lower-case hex SHA-256 of `bytes`, computed here rather than trusted from a constant.
std::string download_digest(const std::string& bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_encode(digest);
}

// The loopback test HTTP server serving "/release"; every other path answers 404 "not found".
class ReleaseDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HttpScript release;
    release.body = "release-bytes";
    server_.route("/release", release);
  }
  fs::path data() const { return dir_.path() / "data"; }
  std::string url(const std::string& path) const { return server_.url(path); }
  // The error_code overload turns a missing folder into an empty walk, so 0 means either no files
  // or no folder at all.
  std::size_t downloads() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(data() / "downloads", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // A fake curl first on PATH, with `body` after it notes its call.
  DownloadOptions fake_curl(const std::string& body) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // Each call appends its arguments to curl-calls, so the absence of that file shows that curl
    // was never started. The stream is a temporary, so the script is complete and closed before
    // anything runs it.
    std::ofstream(bin / "curl") << "#!/bin/sh\necho \"$@\" >> '" << (dir_.path() / "curl-calls").string() << "'\n" << body << "\n";
    ::chmod((bin / "curl").c_str(), 0755);
    DownloadOptions options;
    // The system folders stay on PATH behind the fake one because the script bodies need tools
    // such as touch and sleep.
    options.env.set = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    return options;
  }

  test::TempDir dir_;
  base::ManualClock clock_;
  test::TestHttpServer server_;
};

TEST_F(ReleaseDownload, RealCurlKeepsOnlyAMatchingFile) {
  const std::string digest = download_digest("release-bytes");
  const auto fetched = download_release(url("/release"), digest, data(), clock_);
  ASSERT_TRUE(fetched) << fetched.error().display();
  // The name can be a literal because clock_ is a manual clock that this test never advances.
  EXPECT_EQ(fetched->filename(), "tavrel-zizaru-1780000000");
  EXPECT_EQ(download_read(*fetched), "release-bytes");
  EXPECT_EQ(server_.request_count("/release"), 1u);
  // Removed by hand so that the zero counts below speak only about the failed downloads.
  fs::remove(*fetched);

  // The comparison is exact and the computed digest is lower case, so the same digest in upper
  // case is refused.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto mismatch = download_release(url("/release"), upper, data(), clock_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().detail(), "SHA-256 mismatch: expected " + upper + ", got " + digest);
  EXPECT_EQ(downloads(), 0u);

  const auto page = download_release(url("/missing"), digest, data(), clock_);  // a 404 page is what gets hashed
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().detail(), "SHA-256 mismatch: expected " + digest + ", got " + download_digest("not found"));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(ReleaseDownload, CurlFailuresRemoveTheFile) {
  const int closed = download_free_port();
  const auto refused = download_release("http://127.0.0.1:" + std::to_string(closed) + "/x", "00", data(), clock_);
  ASSERT_FALSE(refused);
  // 7 is curl's exit code for a failed connection. The "00" digest is never compared, because the
  // download fails first.
  EXPECT_EQ(refused.error().detail(), "download failed (exit exit status: 7): ");
  EXPECT_EQ(downloads(), 0u);

  DownloadOptions no_curl;
  // PATH names an empty folder, so curl cannot be started at all; that is reported differently
  // from a curl that ran and failed.
  no_curl.env.set = {{"PATH", (dir_.path() / "empty").string()}};
  fs::create_directories(dir_.path() / "empty");
  const auto missing = download_release(url("/release"), "00", data(), clock_, no_curl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail().rfind("curl failed: ", 0), 0u) << missing.error().detail();
  EXPECT_EQ(downloads(), 0u);
}

// The URL is checked before any work is done: curl would take a leading dash as an option, and it
// handles file and ftp addresses as well. Neither a process nor the downloads folder may come into
// being.
TEST_F(ReleaseDownload, UrlsThatAreNotHttpStartNothing) {
  const DownloadOptions options = fake_curl("exit 0");
  for (const std::string bad : {"-o/etc/passwd", "file:///etc/passwd", "ftp://x/y", ""}) {
    const auto refused = download_release(bad, "00", data(), clock_, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "invalid download url: " + bad);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "curl-calls"));
  EXPECT_FALSE(fs::exists(data() / "downloads"));
}

TEST_F(ReleaseDownload, AHangingCurlIsKilledWithItsGroupAtTheLimit) {
  // The script creates the file named by its third argument, leaves one sleep in the background
  // and waits in another. Killing only the shell would leave the sleeps running, so the whole
  // process group has to go.
  DownloadOptions options = fake_curl("touch \"$3\"; sleep 33.3 & sleep 33.3");
  options.curl_limit = 1s;
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = download_release(url("/release"), "00", data(), clock_, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the curl group sleeps 33 s
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().detail(), "download timed out after 1s");
  EXPECT_EQ(downloads(), 0u);
  // pgrep exits with 0 when it finds a match. The brackets match a plain dot but keep the pattern
  // from matching the command line of the shell that runs pgrep.
  EXPECT_NE(std::system("pgrep -f 'sleep 33[.]3' > /dev/null"), 0) << "a child of the fake curl is still running";
}

}  // namespace
}  // namespace tavrel::agent
