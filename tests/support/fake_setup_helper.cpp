// A stand-in for `tavrel-zizaru setup-helper {request}`: the request's "mode" picks what it prints
// and how it ends, so that the invocation can be tested against each kind of child.
//
//   blank_lines   an object with blank lines around it        two_values   two JSON values
//   string        a JSON string                              number       a JSON number
//   exit3_json    a JSON object, then exit 3                 nothing      no output, exit 0
//   stderr_exit5  "boom" on stderr, exit 5                   invalid_utf8 bytes that are not UTF-8
//   big_stderr    8 MiB on stderr, then an object            big_stdout   an 8 MiB JSON string
//   kill_self     half an object, then SIGKILL               sleep        "started", {dir}/ready, waits
//   ignore_term   waits, answering SIGTERM with a line and the file {dir}/term; {dir}/ready once set
//   echo          its argument count, arguments and standard input as JSON
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;
std::string term_marker;  // set before the handler is installed, read only by it

void on_term(int) {
  constexpr char kLine[] = "term ignored\n";
  (void)!::write(2, kLine, sizeof kLine - 1);
  const int fd = ::open(term_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "setup-helper") return 64;
  const auto request = nlohmann::json::parse(argv[2], nullptr, false);
  if (!request.is_object()) return 65;
  const std::string mode = request.value("mode", "");
  std::ios::sync_with_stdio(true);

  if (mode == "blank_lines") std::cout << "\n\n  {\"ok\":true,\"op\":\"probe\"}\n\n\n";
  if (mode == "two_values") std::cout << "{\"a\":1}\n{\"b\":2}\n";
  if (mode == "string") std::cout << "\"installed\"\n";
  if (mode == "number") std::cout << "42";
  if (mode == "exit3_json") {
    std::cout << "{\"status\":\"error\",\"code\":3}\n";
    return 3;
  }
  if (mode == "nothing") return 0;
  if (mode == "stderr_exit5") {
    std::cerr << "boom\n";
    return 5;
  }
  if (mode == "invalid_utf8") {
    std::cout << "bad \xff\xfe!\n";
    return 1;
  }
  if (mode == "big_stderr") {
    std::cerr << std::string(kEightMiB, 'e');
    std::cerr.flush();
    std::cout << "{\"after\":\"stderr\"}\n";
  }
  if (mode == "big_stdout") std::cout << '"' << std::string(kEightMiB, 'x') << '"';
  if (mode == "kill_self") {
    std::cout << "{\"partial\":" << std::flush;
    ::raise(SIGKILL);
  }
  if (mode == "sleep") {
    std::cout << "started" << std::flush;
    touch(request.value("dir", "") + "/ready");
    wait_forever();
  }
  if (mode == "ignore_term") {
    const std::string dir = request.value("dir", "");
    term_marker = dir + "/term";
    ::signal(SIGTERM, on_term);
    touch(dir + "/ready");
    wait_forever();
  }
  if (mode == "echo") {
    std::string input;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(n));
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::cout << nlohmann::json{{"argc", argc}, {"args", args}, {"stdin", input}}.dump() << "\n";
  }
  return 0;
}
