// helper_upgrade_program MANIFEST_URL PUBLIC_KEY_HEX REQUEST_JSON: the setup helper's upgrade apply
// with the manifest address and the key that verifies it given on the command line, so that a test
// can let it replace a copy of this very program with a release the test serves. Prints the reply
// line; exits 0, 2 for a failed reply, 1 for a request that does not parse.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "zizaru/setup_helper/upgrade_ops.hpp"

int main(int argc, char** argv) {
  using namespace tavrel::zizaru::setup_helper;
  if (argc != 4) {
    std::fputs("usage: helper_upgrade_program MANIFEST_URL PUBLIC_KEY_HEX REQUEST_JSON\n", stderr);
    return 64;
  }
  if (sodium_init() < 0) return 70;
  const auto request = parse_helper_request(argv[3]);
  if (!request) {
    std::fputs(reply_line(HelperResponse::failed("invalid JSON: " + request.error())).c_str(), stdout);
    return 1;
  }
  UpgradeSeams seams;
  seams.fetch.url = argv[1];
  seams.fetch.proxy = nullptr;
  seams.release_key_hex = argv[2];
  const HelperResponse reply = helper_upgrade_apply(*request, SetupPaths{}, seams);
  std::fputs(reply_line(reply).c_str(), stdout);
  return reply.status == "failed" ? 2 : 0;
}
