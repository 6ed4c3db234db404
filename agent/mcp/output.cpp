#include "agent/mcp/output.hpp"

#include "base/runtime/runtime.hpp"
#include "base/runtime/would_block.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace tavrel::agent::mcp {

bool can_poll_descriptor(int fd) {
  const int probe = ::epoll_create1(EPOLL_CLOEXEC);
  if (probe < 0) return false;
  epoll_event event{};
  event.events = EPOLLOUT;
  const bool pollable = ::epoll_ctl(probe, EPOLL_CTL_ADD, fd, &event) == 0;
  ::close(probe);
  return pollable;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

class McpOutput::Writer {
 public:
  Writer(int fd, asio::any_io_executor executor) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (!can_poll_descriptor(fd)) return;
    stream_.emplace(std::move(executor), fd);
    // Non-blocking, so that a write returns as soon as the descriptor has taken what it can; only
    // the rest waits for room in the reactor.
    boost::system::error_code ignored;
    stream_->non_blocking(true, ignored);
  }
  ~Writer() {
    if (stream_) {
      // The reactor made the shared file description non-blocking; a terminal would keep that
      // after this process, so the caller's mode goes back first.
      if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
      boost::system::error_code ignored;
      stream_->close(ignored);
    } else {
      ::close(fd_);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // All of `bytes`, or the error of the write that failed with the count taken before it in
  // `*written` when given.
  asio::awaitable<std::error_code> write(std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    const std::error_code ec = co_await write_counting(bytes, done);
    if (written != nullptr) *written = done;
    co_return ec;
  }

  // `parts` in order, gathered into one write as far as the descriptor takes them at once: how many
  // bytes went out in `done`, and the error of that write unless it only found the descriptor full.
  // Nothing waits here.
  std::error_code write_at_once(std::span<const std::string_view> parts, std::size_t& done) {
    done = 0;
    if (!stream_) return std::error_code{};
    constexpr std::size_t kInPlace = 8;
    std::array<asio::const_buffer, kInPlace> in_place;
    std::vector<asio::const_buffer> spilled;
    if (parts.size() > kInPlace) spilled.resize(parts.size());
    const std::span<asio::const_buffer> buffers =
        parts.size() > kInPlace ? std::span<asio::const_buffer>(spilled)
                                : std::span<asio::const_buffer>(in_place.data(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) buffers[i] = asio::const_buffer(parts[i].data(), parts[i].size());
    boost::system::error_code ec;
    done = stream_->write_some(buffers, ec);
    if (!ec) return std::error_code{};
    done = 0;
    if (base::is_would_block(ec)) return std::error_code{};
    return std::error_code(ec.value(), std::generic_category());
  }

  // `parts` after the first `done` bytes of them: joined first, since this is the rare case, then
  // written to the end, waiting for room as it must.
  asio::awaitable<std::error_code> write_rest(std::span<const std::string_view> parts, std::size_t done) {
    std::string rest;
    for (std::string_view part : parts) {
      const std::size_t skip = std::min(done, part.size());
      done -= skip;
      rest.append(part.substr(skip));
    }
    std::size_t ignored = 0;
    co_return co_await write_counting(rest, ignored);
  }

  // `parts` in order, gathered into one write as far as the descriptor takes them at once.
  asio::awaitable<std::error_code> write_gathered(std::span<const std::string_view> parts) {
    if (!stream_) {
      for (const std::string_view part : parts) {
        std::size_t done = 0;
        if (const std::error_code ec = co_await write_counting(part, done)) co_return ec;
      }
      co_return std::error_code{};
    }
    std::size_t done = 0;
    if (const std::error_code ec = write_at_once(parts, done)) co_return ec;
    std::size_t total = 0;
    for (const std::string_view part : parts) total += part.size();
    if (done == total) co_return std::error_code{};
    co_return co_await write_rest(parts, done);
  }

  bool pollable() const { return stream_.has_value(); }

 private:
  asio::awaitable<std::error_code> write_counting(std::string_view bytes, std::size_t& done) {
    if (bytes.empty()) co_return std::error_code{};
    if (stream_) {
      // Most writes fit at once. Handing each one to the reactor would cost a pass through the
      // scheduler, often another thread, per write; only what does not fit waits there.
      boost::system::error_code ec;
      done = stream_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec) done = 0;
      if (ec && !base::is_would_block(ec)) {
        co_return std::error_code(ec.value(), std::generic_category());
      }
      if (done == bytes.size()) co_return std::error_code{};
      const std::string_view rest = bytes.substr(done);
      auto [error, written] =
          co_await asio::async_write(*stream_, asio::buffer(rest.data(), rest.size()), asio::as_tuple(asio::use_awaitable));
      done += written;
      if (error) co_return std::error_code(error.value(), std::generic_category());
      co_return written == 0 ? std::make_error_code(std::errc::io_error) : std::error_code{};
    }
    const int fd = fd_;
    co_return co_await base::spawn_blocking([fd, bytes, &done]() -> std::error_code {
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        // A write that takes nothing would loop forever: the output is gone.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        done += static_cast<std::size_t>(n);
      }
      return std::error_code{};
    });
  }

  int fd_;
  const int flags_;  // the file status flags before the reactor touched them
  std::optional<asio::posix::stream_descriptor> stream_;
};

std::shared_ptr<McpOutput> McpOutput::over_descriptor(int fd, asio::any_io_executor executor) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(last_error(), "duplicate output descriptor");
  return std::shared_ptr<McpOutput>(new McpOutput(std::make_unique<Writer>(own, std::move(executor))));
}

McpOutput::McpOutput(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {}
McpOutput::~McpOutput() = default;

asio::awaitable<std::error_code> McpOutput::Hold::write(std::string_view bytes) {
  return writer_->write(bytes, nullptr);
}

asio::awaitable<std::error_code> McpOutput::Hold::write(std::string_view bytes, std::size_t& written) {
  return writer_->write(bytes, &written);
}

// Writes are not buffered here, so a flush has nothing left to push; it stays a step of its own
// because callers tell a failed flush apart from a failed write.
asio::awaitable<std::error_code> McpOutput::Hold::flush() { co_return std::error_code{}; }

asio::awaitable<McpOutput::Hold> McpOutput::lock() {
  base::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Hold(std::move(guard), *writer_);
}

asio::awaitable<std::error_code> McpOutput::write_line(std::span<const std::string_view> parts) {
  constexpr std::size_t kInPlace = 4;
  std::array<std::string_view, kInPlace> in_place;
  std::vector<std::string_view> spilled;
  std::span<std::string_view> line;
  if (parts.size() < kInPlace) {
    std::copy(parts.begin(), parts.end(), in_place.begin());
    in_place[parts.size()] = "\n";
    line = std::span<std::string_view>(in_place.data(), parts.size() + 1);
  } else {
    spilled.assign(parts.begin(), parts.end());
    spilled.emplace_back("\n");
    line = spilled;
  }
  // The usual case, the lock free and the descriptor with room for the whole line, ends in one
  // system call without a wait; anything else takes the general way under the lock.
  if (writer_->pollable()) {
    if (std::optional<base::AsyncMutex::Guard> guard = mutex_.try_lock()) {
      std::size_t done = 0;
      if (const std::error_code ec = writer_->write_at_once(line, done)) co_return ec;
      std::size_t total = 0;
      for (const std::string_view part : line) total += part.size();
      if (done == total) co_return std::error_code{};
      co_return co_await writer_->write_rest(line, done);
    }
  }
  Hold hold = co_await lock();
  if (std::error_code ec = co_await writer_->write_gathered(line)) co_return ec;
  co_return co_await hold.flush();
}

asio::awaitable<std::error_code> McpOutput::write_line(std::string text) {
  const std::string_view part = text;
  co_return co_await write_line(std::span<const std::string_view>(&part, 1));
}

}  // namespace tavrel::agent::mcp
