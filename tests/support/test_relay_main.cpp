// The test relay as a program, for trying clients by hand and for tests that start a daemon:
//   test_relay --port N --tls-dir DIR [--plain] [--mode silent-after-accept|silent-after-auth|not-reading]
// writes ca.pem, leaf-pin.txt and intermediate-pin.txt into DIR, prints the address it listens on
// and serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sodium.h>

#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"

namespace {

int usage() {
  std::cerr << "usage: test_relay --port N --tls-dir DIR [--plain] [--mode "
               "silent-after-accept|silent-after-auth|not-reading]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> port;
  std::optional<std::filesystem::path> tls_dir;
  bool plain = false;
  tavrel::test::ConnectionMode mode = tavrel::test::ConnectionMode::Normal;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || *port < 0 || *port > 65535) return usage();
    } else if (arg == "--tls-dir" && i + 1 < argc) {
      tls_dir = argv[++i];
    } else if (arg == "--plain") {
      plain = true;
    } else if (arg == "--mode" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "silent-after-accept") {
        mode = tavrel::test::ConnectionMode::SilentAfterAccept;
      } else if (name == "silent-after-auth") {
        mode = tavrel::test::ConnectionMode::SilentAfterAuth;
      } else if (name == "not-reading") {
        mode = tavrel::test::ConnectionMode::NotReading;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (!port || !tls_dir) return usage();
  if (sodium_init() < 0) return 1;

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tavrel::test::TestPki pki;
  pki.write_files(*tls_dir);
  tavrel::test::TestRelay relay({.tls = !plain, .pki = &pki, .port = static_cast<std::uint16_t>(*port)});
  relay.set_connection_mode(mode);
  std::cout << "listening " << relay.url() << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
