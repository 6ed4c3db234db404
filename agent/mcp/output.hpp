#pragma once
// McpOutput: the standard output of an mcp-server process, shared by the request loop, the MCP
// notification channel and the daemon event bridge. Each writer holds the lock for everything it
// writes at once (one answer with its newline and flush, or the lines of one notification), so
// lines never interleave.

#include "base/runtime/async_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::agent::mcp {

namespace asio = boost::asio;

// Whether epoll takes `fd`: pipes, sockets and terminals yes; regular files and /dev/null no. Such a
// descriptor is read or written asynchronously, any other through blocking calls on the pool.
bool can_poll_descriptor(int fd);

class McpOutput {
  class Writer;

 public:
  // Over `fd`, which stays open for the life of the process (standard output, or a pipe in tests).
  // A descriptor the system can poll (pipe, socket, terminal) is written at once as far as it takes
  // the bytes, the rest asynchronously on `executor`; any other (a regular file, /dev/null) through
  // blocking writes on the pool.
  // The descriptor is duplicated: this object never closes `fd` itself.
  static std::shared_ptr<McpOutput> over_descriptor(int fd, asio::any_io_executor executor);

  ~McpOutput();
  McpOutput(const McpOutput&) = delete;
  McpOutput& operator=(const McpOutput&) = delete;

  // The lock, held while it lives. Writes go straight to the descriptor; nothing is buffered.
  class Hold {
   public:
    // All of `bytes`, or the error of the write that failed; a write that takes no byte is an error.
    asio::awaitable<std::error_code> write(std::string_view bytes);
    // The same, telling in `written` how many bytes went out, all of them or those before the error.
    asio::awaitable<std::error_code> write(std::string_view bytes, std::size_t& written);
    asio::awaitable<std::error_code> flush();

   private:
    friend class McpOutput;
    Hold(base::AsyncMutex::Guard guard, Writer& writer) : guard_(std::move(guard)), writer_(&writer) {}
    base::AsyncMutex::Guard guard_;
    Writer* writer_;
  };

  asio::awaitable<Hold> lock();

  // `parts` one after the other, a "\n" and a flush under one hold: how the request loop writes an
  // answer. They go out in one system call as far as the descriptor takes them, so an answer made
  // of a prepared text with a few bytes around it is never joined first. The parts are borrowed
  // until the write has ended.
  asio::awaitable<std::error_code> write_line(std::span<const std::string_view> parts);
  // The same for one text.
  asio::awaitable<std::error_code> write_line(std::string text);

 private:
  explicit McpOutput(std::unique_ptr<Writer> writer);
  base::AsyncMutex mutex_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace tavrel::agent::mcp
