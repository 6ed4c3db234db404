#include "zizaru/entry.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <optional>

#include "base/log/exit.hpp"
#include "base/log/init.hpp"
#include "zizaru/cli.hpp"

namespace tavrel::zizaru {
namespace {

void init_tls_library_once() {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

// Subcommands whose bodies are not part of this build report so instead of pretending to work.
[[noreturn]] void not_available(const std::string& name) {
  std::fprintf(stderr, "error: the %s command is not available in this build yet\n", name.c_str());
  base::exit_process(1);
}

}  // namespace

boost::asio::awaitable<void> run_cli(int argc, char** argv) {
  init_tls_library_once();
  const Cli cli = parse_cli(argc, argv);
  // Only serve writes a log file; every other role logs to standard error.
  std::optional<base::log::LogFlushGuard> guard = base::log::init_logging(std::nullopt);
  not_available(cli.command);
  co_return;
}

}  // namespace tavrel::zizaru
