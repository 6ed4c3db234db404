// Skill archives from other agents: the scan and the install never crash, the install writes
// nothing outside its root, changes the mode of no directory that was there before, and leaves no
// staging directory behind. The first byte picks the
// input's form: odd, the rest is a tar stream that gets gzipped first (so that mutations reach the
// tar reader); even, the rest is the archive as sent.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/skills/package.hpp"
#include "agent/skills/tar.hpp"
#include "agent/skills/unpack.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavrel::agent::skills;

std::string archive_from(const std::uint8_t* data, std::size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) return std::string(rest);
  GzipWriter gzip;
  if (!gzip.write(rest)) std::abort();
  auto bytes = gzip.finish();
  if (!bytes) std::abort();
  return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto archive = archive_from(data, size);
  (void)scan_skill_archive(archive);

  std::string pattern = (fs::temp_directory_path() / "skill-archive-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path top(pattern);
  std::ofstream(top / "sentinel") << "outside";
  const fs::path root = top / "ws" / "skills";
  fs::create_directories(root);
  for (const auto& dir : {top, top / "ws", root}) fs::permissions(dir, fs::perms(0751));
  const SkillHomeSource no_home{[](const char*) { return std::optional<std::string>(); },
                                [] { return std::optional<fs::path>(); }};
  (void)unpack_skill(archive, sha256_hex(archive), "demo", SkillInstallTarget::workspace(top / "ws"), OriginSidecar{},
                     no_home);
  for (const auto& dir : {top, top / "ws", root}) {
    if (fs::status(dir).permissions() != fs::perms(0751)) std::abort();
  }

  for (const auto& entry : fs::directory_iterator(top)) {
    const auto name = entry.path().filename().string();
    if (name != "ws" && name != "sentinel") std::abort();
  }
  if (fs::exists(top / "ws")) {
    for (const auto& entry : fs::directory_iterator(top / "ws")) {
      if (entry.path().filename() != "skills") std::abort();
    }
  }
  if (fs::exists(top / "ws" / "skills")) {
    for (const auto& entry : fs::directory_iterator(top / "ws" / "skills")) {
      if (entry.path().filename().string().rfind(".tavrel-", 0) == 0) std::abort();
    }
  }
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
