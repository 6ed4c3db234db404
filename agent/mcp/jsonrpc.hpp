#pragma once
// JSON-RPC 2.0 as the MCP stdio server speaks it: one request per input line, one answer line per
// request. Here: reading a line from standard input, reading a request out of it, and writing an
// answer as the one line that goes out.
//
// The request reader is strict about the four members that decide what is asked, and lenient about
// the rest: a repeated `jsonrpc`, `id`, `method` or `params` at the top level makes the line
// unreadable, a repeated member anywhere else keeps its first place and its last value.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"

namespace tavrel::agent::mcp {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInternalError = -32603;

// The deepest nesting a request may have, the request object itself being level 1. Counted while
// the text is scanned, so a deeper line is refused before its tree grows past the bound.
inline constexpr std::size_t kMaxRequestDepth = 128;
// The longest input line, its "\n" included, that is read as a request. A host is a local process
// writing one request per line; a longer line is answered as unparseable and its bytes dropped.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// One input line, read as a request.
struct JsonRpcRequest {
  std::string jsonrpc;                           // any text; "2.0" is not required
  std::optional<nlohmann::ordered_json> id;      // echoed in the answer; absent means null there
  std::string method;
  std::optional<nlohmann::ordered_json> params;  // any JSON value
};

// The request in `text` (already trimmed): one JSON object, nothing after it, nested at most
// kMaxRequestDepth levels, holding a string `jsonrpc` and a string `method`, none of the four
// request members repeated at its top level. Nothing when the text is not such a request; members
// other than the four are ignored.
std::optional<JsonRpcRequest> parse_request(std::string_view text);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::ordered_json> data;  // never set by this server; left out when absent

  nlohmann::ordered_json to_json() const;
};

// {"jsonrpc": "2.0", "id": id, "result": result}.
struct JsonRpcResponse {
  nlohmann::ordered_json id;
  nlohmann::ordered_json result;

  nlohmann::ordered_json to_json() const&;
  // The same, moving the result in rather than copying it (a tools/list answer is ~100 KiB).
  nlohmann::ordered_json to_json() &&;
};

// {"jsonrpc": "2.0", "id": id, "error": error}.
struct JsonRpcErrorResponse {
  nlohmann::ordered_json id;
  JsonRpcError error;

  nlohmann::ordered_json to_json() const;
};

// One element of the tools/list answer: {"name", "description", "inputSchema"}.
struct ToolListEntry {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;

  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;
};

// `value` as compact JSON, members in their order. Invalid UTF-8 inside a text becomes U+FFFD, so
// that a tool's stray bytes never cost the host its answer. Throws only what allocation throws.
std::string compact_text(const nlohmann::ordered_json& value);
// `value` as the text of a tool result: two spaces per level, each member and element on its own
// line, ": " after a name, {} and [] when empty, no final newline; invalid UTF-8 as above.
std::string pretty_text(const nlohmann::ordered_json& value);
// The line written in place of an answer whose text could not be produced, carrying the request's
// id so that the host can still match it: {"jsonrpc":"2.0","id":<id>,"error":{"code":-32603,
// "message":"serialize error"}}.
std::string serialize_error_line(const nlohmann::ordered_json& id);

// What reading one input line found.
struct InputLine {
  enum class Kind {
    kLine,     // `bytes` holds the line, valid UTF-8, without its "\n"
    kTooLong,  // the line passed kMaxLineBytes; it has been read to its "\n" (or the end) and dropped
    kEnd,      // the input has ended: no byte was left
  };
  Kind kind = Kind::kEnd;
  std::string bytes;
};

// Standard input (or any descriptor) read line by line through an 8 KiB buffer. A descriptor the
// system can poll (pipe, socket, terminal) is read asynchronously on the given executor; any other
// (a regular file, /dev/null) through blocking reads on the pool. One reader at a time.
class McpInput {
  class Source;

 public:
  // Duplicates `fd`, which stays the caller's. Throws std::system_error when it cannot.
  static std::unique_ptr<McpInput> over_descriptor(int fd, boost::asio::any_io_executor executor);
  // The same, but a descriptor the system can poll is waited for in poll(2) on the reading thread
  // itself, beside `wake_fd`, and read at once: one wait and one read per line where the reactor
  // costs a speculative read and its own wait. Once `wake_fd` is readable (base::OwnLoop's wake
  // descriptor) every wait goes through the executor again. The reader must run on the executor's
  // only thread, with nothing else to run there while it waits.
  static std::unique_ptr<McpInput> over_descriptor_waiting_in_place(int fd, boost::asio::any_io_executor executor,
                                                                    int wake_fd);

  ~McpInput();
  McpInput(const McpInput&) = delete;
  McpInput& operator=(const McpInput&) = delete;

  // The next line: the bytes up to and including the next "\n", or up to the end of the input when
  // none follows. Errors (AgentError Io): a failed read, and a line that is not valid UTF-8 ("io:
  // stream did not contain valid UTF-8"); nothing of that line is answered.
  boost::asio::awaitable<Result<InputLine>> read_line();

 private:
  explicit McpInput(std::unique_ptr<Source> source);
  boost::asio::awaitable<Result<std::size_t>> fill();

  std::unique_ptr<Source> source_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The I/O error of input bytes that are not UTF-8; its message is "stream did not contain valid
// UTF-8".
AgentError invalid_utf8_input_error();

}  // namespace tavrel::agent::mcp
