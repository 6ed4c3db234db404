// upgrade_swap_helper: the binary-swap operations run on this program's own executable, as the
// setup helper runs them on tavrel-zizaru, so that the tests replace a running executable without
// ever touching the test binary. The data directory is the agent's (TAVREL_DATA_DIR first).
//
//   upgrade_swap_helper install <new-binary>
//   upgrade_swap_helper rollback
//   upgrade_swap_helper checksum <manifest-file> [<preferred target>]
//
// Prints "ok", "match" or "mismatch", or "error: " and the error's display; exits 0 on success,
// 1 on an error, 2 on wrong usage.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/core/data_dir.hpp"
#include "agent/services/upgrade/binary_swap.hpp"
#include "agent/site_config.hpp"

namespace {

int report(const tavrel::agent::Result<void>& done) {
  if (!done) {
    std::printf("error: %s\n", done.error().display().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

int checksum(const char* manifest_path, std::optional<std::string> preferred) {
  std::ifstream in(manifest_path, std::ios::binary);
  std::ostringstream manifest;
  manifest << in.rdbuf();
  const auto matched = tavrel::agent::check_binary_checksum(manifest.str(), preferred, tavrel::agent::kReleaseTargets);
  if (!matched) {
    std::printf("error: %s\n", matched.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", *matched ? "match" : "mismatch");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view op = argc > 1 ? argv[1] : "";
  if (op == "install" && argc == 3) {
    return report(tavrel::agent::install_upgrade(argv[2], tavrel::agent::resolve_data_dir()));
  }
  if (op == "rollback" && argc == 2) return report(tavrel::agent::rollback_upgrade(tavrel::agent::resolve_data_dir()));
  if (op == "checksum" && (argc == 3 || argc == 4)) {
    return checksum(argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
  }
  std::fprintf(stderr, "usage: upgrade_swap_helper install <new-binary> | rollback | checksum <manifest> [<target>]\n");
  return 2;
}
