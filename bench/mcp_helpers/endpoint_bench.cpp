// The daemon endpoint's resolution against its floor, in the same run on the same files:
//   resolve_ipc_endpoint() on a data directory     vs resolve_data_dir() + a status query of each of
//     with "ipc-token" and no "ipc.sock"               the two files + one read of the token file
// The data directory is a tmpfs folder where there is one (so the page cache, not a disk, answers),
// named by TAVREL_DATA_DIR for the whole program before the first row runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/data_dir.hpp"
#include "agent/mcp/dispatcher/ipc_endpoint.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

class EndpointDirectory {
 public:
  EndpointDirectory() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = root / ("tavrel-endpoint-bench-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    std::ofstream(path_ / "ipc-token") << std::string(64, 'a') << "\n";
    ::setenv("TAVREL_DATA_DIR", path_.c_str(), 1);
  }
  ~EndpointDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  EndpointDirectory(const EndpointDirectory&) = delete;
  EndpointDirectory& operator=(const EndpointDirectory&) = delete;

 private:
  fs::path path_;
};

void prepare() { static const EndpointDirectory directory; }

void BM_ResolveEndpointTcp(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto endpoint = agent::mcp::resolve_ipc_endpoint();
    if (!endpoint || !std::holds_alternative<ipc::Tcp>(*endpoint)) state.SkipWithError("no TCP endpoint");
    benchmark::DoNotOptimize(endpoint);
  }
}

void BM_ResolveEndpointTcpFloor(benchmark::State& state) {
  prepare();
  std::array<char, 256> buffer{};
  for (auto _ : state) {
    const fs::path dir = agent::resolve_data_dir();
    const fs::path token_file = dir / "ipc-token";
    struct stat st {};
    const bool token = ::stat(token_file.c_str(), &st) == 0;
    const bool socket = ::stat((dir / "ipc.sock").c_str(), &st) == 0;
    const int fd = ::open(token_file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (!token || socket || n != 65) state.SkipWithError("unexpected files");
    benchmark::DoNotOptimize(buffer);
  }
}

}  // namespace

BENCHMARK(BM_ResolveEndpointTcp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveEndpointTcpFloor)->Unit(benchmark::kMicrosecond);

static const tavrel::bench::RatioRegistration kResolveEndpointTcp(
    {"BM_ResolveEndpointTcp", "BM_ResolveEndpointTcpFloor", 1.5, false, "ResolveEndpointTcp"});
