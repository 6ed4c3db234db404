// The certificate walk never reads outside its input, and what it finds is one whole DER element.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zizaru/relay/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  const auto spki = tavrel::zizaru::find_spki(der);
  if (!spki) {
    if (tavrel::zizaru::spki_pin(der).has_value()) std::abort();
    return 0;
  }
  if (spki->data() < data || spki->data() + spki->size() > data + size || spki->size() < 2) std::abort();
  if (tavrel::zizaru::spki_pin(der)->size() != 64) std::abort();
  return 0;
}
