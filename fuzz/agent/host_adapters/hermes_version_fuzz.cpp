// What a Hermes command line prints for "--version": the token rules never crash, a version found
// has three dot-separated parts of ASCII digits (a part may be empty: the rules let it pass), and a
// release tag found is v, four digits and two more such parts.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/host_adapters/hermes_probe.hpp"

namespace {

bool hermes_fuzz_digits(std::string_view part) {
  for (const char c : part) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool hermes_fuzz_three_parts(std::string_view text) {
  const auto first = text.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return hermes_fuzz_digits(text.substr(0, first)) && hermes_fuzz_digits(text.substr(first + 1, second - first - 1)) &&
         hermes_fuzz_digits(text.substr(second + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::host_adapters;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto version = find_hermes_version(text)) {
    if (!hermes_fuzz_three_parts(*version)) std::abort();
    (void)is_newer_than_v012(*version);
  }
  if (const auto tag = find_hermes_release_tag(text)) {
    if (tag->size() < 7 || (*tag)[0] != 'v' || (*tag)[5] != '.' || !hermes_fuzz_digits(tag->substr(1, 4)) || !hermes_fuzz_three_parts(tag->substr(1))) {
      std::abort();
    }
  }
  return 0;
}
