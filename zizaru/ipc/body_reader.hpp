#pragma once
// The one reader of a request's JSON body, for the tool routes and the push routes. In this order,
// the first failing step answering in plain text ("text/plain; charset=utf-8"):
//  1. Content-Type: printable ASCII and tabs, type application, subtype json or *+json (any case),
//     parameters allowed; else 415 "Expected request with `Content-Type: application/json`", and not
//     a byte of the body is read.
//  2. The body, at most kMaxJsonBody bytes: 413 "Failed to buffer the request body: length limit
//     exceeded"; a transport failure 400 "Failed to buffer the request body: {error}".
//  3. One JSON value nested at most 127 deep, then only white space (base/strict_json, which also
//     refuses a leading byte-order mark): 400 "Failed to parse the request body as JSON: {fault at
//     line and column}"; a value the reader cannot build (a repeated member where repeats are
//     refused, a number out of range) 422 "Failed to deserialize the JSON body into the target
//     type: {fault}".

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/strict_json.hpp"
#include "zizaru/ipc/http_answer.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

inline constexpr std::size_t kMaxJsonBody = 2'097'152;
inline constexpr std::size_t kMaxJsonDepth = 127;

// Step 1 alone: whether a Content-Type value names a JSON media type.
bool is_json_content_type(std::string_view value);

// Step 3 alone: `bytes` as one JSON value, or the 400/422 answer. Tool bodies keep a repeated
// member's last value at its first place; push bodies refuse the repetition (the default).
base::Expected<nlohmann::ordered_json, HttpAnswer> parse_json_body(
    std::string_view bytes, base::json::RepeatedMembers repeated = base::json::RepeatedMembers::kFail);

// Steps 1 to 3 on `request`. A refusal with BodyFailure::kDropped comes back as an answer the
// listener does not write.
boost::asio::awaitable<base::Expected<nlohmann::ordered_json, HttpAnswer>> read_json_body(
    const IpcRequest& request, base::json::RepeatedMembers repeated = base::json::RepeatedMembers::kFail);

// A body already in memory, for callers that hold the bytes (a request built without a listener).
class MemoryBody final : public RequestBody {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<base::Expected<std::string, BodyFailure>> read(std::size_t limit) override;
  boost::asio::awaitable<void> skip() override { co_return; }

 private:
  std::string bytes_;
};

}  // namespace tavrel::zizaru
