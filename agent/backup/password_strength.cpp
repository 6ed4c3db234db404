#include "agent/backup/password_strength.hpp"

#include <sodium.h>
#include <zxcvbn.h>

#include <cmath>
#include <string>

namespace tavrel::agent {
namespace {

constexpr std::size_t kMaxCodePoints = 100;

// The prefix holding the first `count` code points (continuation bytes never start one).
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

int backup_password_score(std::string_view password) {
  // zxcvbn reads a C string: a NUL inside the password would end it early, so stop there as well.
  std::string scored(first_code_points(password, kMaxCodePoints));
  const double bits = ZxcvbnMatch(scored.c_str(), nullptr, nullptr);
  sodium_memzero(scored.data(), scored.size());
  const double guesses = std::exp2(bits);
  if (guesses < 1e3 + 5) return 0;
  if (guesses < 1e6 + 5) return 1;
  if (guesses < 1e8 + 5) return 2;
  if (guesses < 1e10 + 5) return 3;
  return 4;
}

}  // namespace tavrel::agent
