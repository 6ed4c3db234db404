#pragma once
// A system error as the command line and the registry show it: the system's text for the error
// number, then " (os error {n})". One form, so that every message of the program reads alike.

#include <cerrno>
#include <string>
#include <system_error>

namespace tavrel::base {

// errno as an error code; read it right after the call that failed.
inline std::error_code last_os_error() { return {errno, std::generic_category()}; }

inline std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

// The system's text alone, where the message has no room for the number.
inline std::string os_error_message(int error_number) { return std::generic_category().message(error_number); }

inline std::string os_error_text(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace tavrel::base
