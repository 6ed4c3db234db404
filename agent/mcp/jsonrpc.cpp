#include "agent/mcp/jsonrpc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/mcp/output.hpp"
#include "base/runtime/runtime.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

// The request members whose repetition would leave in doubt what is asked, or of whom.
constexpr std::string_view kRequestMembers[] = {"jsonrpc", "id", "method", "params"};

const std::string* string_member(const ordered_json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::optional<ordered_json> take_member(ordered_json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return std::move(*found);
}

class InputErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mcp-input"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

const std::error_category& input_error_category() {
  static const InputErrorCategory category;
  return category;
}

AgentError io_error(int error_number) { return AgentError::io_errno(error_number); }

}  // namespace

std::optional<JsonRpcRequest> parse_request(std::string_view text) {
  base::json::ReadOptions options;
  options.max_depth = kMaxRequestDepth;
  options.repeated = base::json::RepeatedMembers::kRefuseListedAtTop;
  options.refused_at_top = kRequestMembers;
  auto document = base::json::read_strict(text, options);
  if (!document) return std::nullopt;
  ordered_json object = std::move(*document).take_json();
  if (!object.is_object()) return std::nullopt;
  const std::string* jsonrpc = string_member(object, "jsonrpc");
  const std::string* method = string_member(object, "method");
  if (jsonrpc == nullptr || method == nullptr) return std::nullopt;
  JsonRpcRequest request;
  request.jsonrpc = *jsonrpc;
  request.method = *method;
  request.id = take_member(object, "id");
  request.params = take_member(object, "params");
  return request;
}

ordered_json JsonRpcError::to_json() const {
  ordered_json out = ordered_json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

ordered_json JsonRpcResponse::to_json() const& { return JsonRpcResponse{*this}.to_json(); }

ordered_json JsonRpcResponse::to_json() && {
  ordered_json out = ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

ordered_json JsonRpcErrorResponse::to_json() const {
  ordered_json out = ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = error.to_json();
  return out;
}

ordered_json ToolListEntry::to_json() const& { return ToolListEntry{*this}.to_json(); }

ordered_json ToolListEntry::to_json() && {
  ordered_json out = ordered_json::object();
  out["name"] = std::move(name);
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(input_schema);
  return out;
}

std::string compact_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string pretty_text(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string serialize_error_line(const ordered_json& id) {
  return R"({"jsonrpc":"2.0","id":)" + compact_text(id) + R"(,"error":{"code":-32603,"message":"serialize error"}})";
}

AgentError invalid_utf8_input_error() { return AgentError::io(std::error_code(1, input_error_category())); }

// Where the bytes come from: a stream the reactor watches (or that the reading thread polls itself
// until it is woken), or blocking reads on the pool.
class McpInput::Source {
 public:
  Source(int fd, asio::any_io_executor executor, int wake_fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (!can_poll_descriptor(fd)) return;
    stream_.emplace(std::move(executor), fd);
    // Waiting in place reads only after poll has said so, and never blocks in the read itself: the
    // bytes poll saw may be gone (another reader of the same pipe) by the time it runs.
    if (wake_fd >= 0 && flags_ >= 0 && ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0) wake_fd_ = wake_fd;
  }
  ~Source() {
    if (stream_) {
      // The reactor made the shared file description non-blocking; a terminal keeps that after this
      // process, and the shell's next reader would fail, so the caller's mode goes back first.
      if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
      boost::system::error_code ignored;
      stream_->close(ignored);
    } else {
      ::close(fd_);
    }
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Bytes read into `into`; 0 at the end of the input.
  asio::awaitable<Result<std::size_t>> read_some(char* into, std::size_t size) {
    if (stream_ && wake_fd_ >= 0) {
      const ssize_t n = read_in_place(into, size);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (n != kWoken) co_return fail(io_error(static_cast<int>(-n)));
      wake_fd_ = -1;  // from here on through the reactor, as any other reader
    }
    if (stream_) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(into, size), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return fail(io_error(ec.value()));
      co_return n;
    }
    const int fd = fd_;
    const ssize_t n = co_await base::spawn_blocking([fd, into, size]() -> ssize_t {
      for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return got < 0 ? -errno : got;
      }
    });
    if (n < 0) co_return fail(io_error(static_cast<int>(-n)));
    co_return static_cast<std::size_t>(n);
  }

 private:
  static constexpr ssize_t kWoken = -(1 << 20);  // no errno value

  // Bytes read, -errno, or kWoken once the wake descriptor is readable; a descriptor that poll
  // reports in any state (hung up, in error) is read, and the read tells which.
  ssize_t read_in_place(char* into, std::size_t size) const {
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (waits[1].revents != 0) return kWoken;
      if (waits[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, into, size);
      if (got >= 0) return got;
      if (errno != EINTR && errno != EAGAIN) return -errno;
    }
  }

  int fd_;
  const int flags_;  // the file status flags before the reactor touched them
  int wake_fd_ = -1;  // waiting in place while set
  std::optional<asio::posix::stream_descriptor> stream_;
};

std::unique_ptr<McpInput> McpInput::over_descriptor(int fd, asio::any_io_executor executor) {
  return over_descriptor_waiting_in_place(fd, std::move(executor), -1);
}

std::unique_ptr<McpInput> McpInput::over_descriptor_waiting_in_place(int fd, asio::any_io_executor executor,
                                                                     int wake_fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::generic_category(), "duplicate input descriptor");
  return std::unique_ptr<McpInput>(new McpInput(std::make_unique<Source>(own, std::move(executor), wake_fd)));
}

McpInput::McpInput(std::unique_ptr<Source> source) : source_(std::move(source)) {}
McpInput::~McpInput() = default;

asio::awaitable<Result<std::size_t>> McpInput::fill() {
  auto got = co_await source_->read_some(buffer_.data(), buffer_.size());
  if (!got) co_return got;
  begin_ = 0;
  end_ = *got;
  co_return got;
}

asio::awaitable<Result<InputLine>> McpInput::read_line() {
  InputLine line{InputLine::Kind::kLine, {}};
  bool too_long = false;
  for (;;) {
    if (begin_ == end_) {
      auto got = co_await fill();
      if (!got) co_return fail(got.error());
      if (*got == 0) {
        if (too_long) co_return InputLine{InputLine::Kind::kTooLong, {}};
        if (line.bytes.empty()) co_return InputLine{InputLine::Kind::kEnd, {}};
        break;
      }
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) + 1 : available;
    begin_ += take;
    if (!too_long && line.bytes.size() + take > kMaxLineBytes) {
      // What was kept goes at once: the rest of this line is only counted past, never stored.
      too_long = true;
      std::string().swap(line.bytes);
    }
    if (!too_long) line.bytes.append(start, take);
    if (newline != nullptr) {
      if (too_long) co_return InputLine{InputLine::Kind::kTooLong, {}};
      line.bytes.pop_back();
      break;
    }
  }
  if (!base::is_valid_utf8(std::string_view(line.bytes))) co_return fail(invalid_utf8_input_error());
  co_return line;
}

}  // namespace tavrel::agent::mcp
