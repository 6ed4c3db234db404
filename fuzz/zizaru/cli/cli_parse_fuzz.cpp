// Any bytes, split at NUL into words, as the arguments after the program path: parsing either
// fills a record naming a command, or ends with status 0 (help, version: standard output only) or
// 2 (usage error: standard error only), its texts always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "zizaru/cli/cli.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"tavrel-zizaru"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(word));

  const auto parsed = tavrel::zizaru::parse_command_line(args);
  if (parsed) {
    require(!parsed->command.empty());
    return 0;
  }
  const auto& exit = parsed.error();
  require(exit.status == 0 || exit.status == 2);
  require(tavrel::base::is_valid_utf8(exit.out) && tavrel::base::is_valid_utf8(exit.err));
  if (exit.status == 0) require(!exit.out.empty() && exit.err.empty());
  if (exit.status == 2) require(exit.out.empty() && !exit.err.empty());
  return 0;
}
