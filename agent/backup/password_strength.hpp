#pragma once
// The strength of a backup password, 0 to 4, from the estimated number of guesses an attacker
// needs: below 10^3+5 scores 0, below 10^6+5 1, below 10^8+5 2, below 10^10+5 3, else 4. Only
// the first 100 code points count. The estimate is zxcvbn's; pure, safe from any thread.

#include <string_view>

namespace tavrel::agent {

int backup_password_score(std::string_view password);

}  // namespace tavrel::agent
