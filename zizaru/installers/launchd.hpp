#pragma once
// Per-user launchd agents: the property lists that define them and the `launchctl` calls that
// (re)load them. `launchctl` is found on the PATH, gets no standard input and is given 30 s per
// call; a call still running then is ended with its process group and counts as a failed exit.
// Blocking: each call waits for its child.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/process/child.hpp"

namespace tavrel::zizaru::installers {

// One dict entry's value: a string, a boolean or an array of strings.
using PlistValue = std::variant<std::string, bool, std::vector<std::string>>;

struct PlistEntry {
  std::string key;
  PlistValue value;
};

// Two layouts of one writer: kFourSpaces indents four per level and keeps only the "Label" entry on
// one line; kTwoSpaces indents two and keeps every entry but an array on one line.
enum class PlistLayout { kFourSpaces, kTwoSpaces };

// `text` with &, <, >, " and ' written as XML entities.
std::string xml_escape(std::string_view text);

// The XML property list (declaration, Apple's 1.0 document type, one dict) ending with a line feed.
std::string render_plist(const std::vector<PlistEntry>& entries, PlistLayout layout);

// How one `launchctl` call ended.
struct LaunchctlRun {
  bool started = false;
  std::string start_error;  // when not started: "spawn launchctl: …"
  bool succeeded = false;   // exit status 0 within the time limit
  std::string err;          // captured standard error
};

// Runs `launchctl` with `args`; `env` decides the PATH it is looked up on.
LaunchctlRun run_launchctl(const std::vector<std::string>& args, const base::ChildEnv& env = {});

}  // namespace tavrel::zizaru::installers
