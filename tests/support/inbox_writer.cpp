// inbox_writer: a second process on one Claude Code inbox, for the lock tests.
//   inbox_writer deliver INBOX PREFIX N   delivers N new-message notifications, ids PREFIX-0 … PREFIX-(N-1),
//                                         through the inbox's notification channel
//   inbox_writer rewrite INBOX N          N times, under the inbox lock: reads the inbox and moves a copy
//                                         over it, as the prompt hook's drain does (a line appended
//                                         by a writer holding the lock at the same time would be lost)
// Exits 0 when every step succeeded, 1 otherwise (the failure on standard error).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "base/runtime/runtime.hpp"

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

int deliver(const fs::path& inbox, const std::string& prefix, int count) {
  base::Runtime runtime(1);
  agent::host_adapters::ClaudeCodeJsonlAdapter adapter(inbox, base::system_clock(), std::chrono::seconds(30));
  for (int i = 0; i < count; ++i) {
    agent::McpNotification notification;
    notification.method = "notifications/tavrel/message";
    notification.params.message_id = prefix + "-" + std::to_string(i);
    notification.params.contact_name = "Writer " + prefix;
    notification.params.timestamp = 1'780'000'000;
    auto task = [&]() -> boost::asio::awaitable<bool> {
      auto delivered = co_await adapter.deliver(notification);
      co_return delivered && *delivered;
    };
    if (!runtime.block_on(task())) {
      std::cerr << "delivery " << i << " failed\n";
      return 1;
    }
  }
  return 0;
}

int rewrite(const fs::path& inbox, int count) {
  for (int i = 0; i < count; ++i) {
    auto lock = agent::host_adapters::lock_inbox(inbox, std::chrono::seconds(30));
    if (!lock) {
      std::cerr << "lock: " << lock.error() << "\n";
      return 1;
    }
    std::string content;
    if (std::ifstream in(inbox, std::ios::binary); in) {
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const fs::path copy = agent::host_adapters::inbox_rewrite_path(inbox);
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << content;
      if (!out.flush()) {
        std::cerr << "write " << copy << " failed\n";
        return 1;
      }
    }
    std::error_code ec;
    fs::rename(copy, inbox, ec);
    if (ec) {
      std::cerr << "rename: " << ec.message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "deliver" && argc == 5) return deliver(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "rewrite" && argc == 4) return rewrite(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: inbox_writer deliver INBOX PREFIX N | inbox_writer rewrite INBOX N\n";
  return 2;
}
