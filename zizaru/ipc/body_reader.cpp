/*
 * Turns an HTTP request into a JSON value or a ready plain-text refusal. The media type is checked
 * first by a small cursor-based parser, then the body is read under a size limit, and the bytes go
 * to the strict JSON reader. Each stage returns its own answer at once, so later stages can rely
 * on the earlier ones having passed. Parsing is split off from reading so that it also works on
 * bytes already at hand.
 */
#include "zizaru/ipc/body_reader.hpp"

#include <algorithm>
#include <cctype>

#include "ipc-client/lib/call_tool.hpp"

namespace tavrel::zizaru {

// The client refuses before sending what this reader would refuse after a part has arrived.
static_assert(kMaxJsonBody == ipc::kMaxArgumentsBytes);

namespace {

namespace json = base::json;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

HttpAnswer plain(unsigned status, std::string body) {
  return HttpAnswer{status, std::string(kPlainText), std::move(body)};
}

// The characters HTTP allows in a token. The cast matters because isalnum is undefined for
// negative char values.
bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Cursor over a header value; every step answers false when the grammar does not hold.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  void skip_ows() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  // Takes the longest run of token characters, which may be empty; callers have to check for that,
  // as an empty run is not reported as a fault.
  std::string_view token() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_tchar(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // The cursor moves only on a match, so after a false answer it still stands on the same
  // character.
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool quoted_string() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // A backslash consumes the next character too, so an escaped quote does not end the string.
      // A backslash at the very end is a fault, as is a missing closing quote.
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        ++at_;
      }
    }
    return false;
  }
  // *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS, to the end.
  bool parameters() {
    // Each round takes one parameter. For "; charset=utf-8" the first round consumes it all and
    // the second finds the end and succeeds. A trailing ";" fails, because a name must follow it.
    for (;;) {
      skip_ows();
      if (at_ == text_.size()) return true;
      if (!take(';')) return false;
      skip_ows();
      if (token().empty() || !take('=')) return false;
      // The opening quote is only looked at here; quoted_string consumes it itself.
      if (at_ < text_.size() && text_[at_] == '"') {
        if (!quoted_string()) return false;
      } else if (token().empty()) {
        return false;
      }
    }
  }

 private:
  // A view, so the header text must outlive the reader.
  std::string_view text_;
  // Stays at or below the size of the text, as each step checks the bound before advancing.
  std::size_t at_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The reader's faults that come from building the value rather than from the text's grammar.
bool is_data_error(std::string_view message) {
  // The kind of fault is recognised by how the message begins, so these prefixes must match the
  // strict reader's wording; a changed text would turn a 422 into a 400.
  return message.starts_with("duplicate field") || message.starts_with("number out of range");
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  MediaTypeReader reader(value);
  reader.skip_ows();
  const std::string_view type = reader.token();
  if (!reader.take('/')) return false;
  const std::string_view subtype = reader.token();
  // The parameters are parsed although their values are unused, so a malformed tail refuses the
  // whole header.
  if (type.empty() || subtype.empty() || !reader.parameters()) return false;
  // Accepts "application/json" and suffixed types such as "application/problem+json", but not
  // "text/json".
  return iequals(type, "application") && (iequals(subtype, "json") || iends_with(subtype, "+json"));
}

base::Expected<nlohmann::ordered_json, HttpAnswer> parse_json_body(std::string_view bytes,
                                                                   json::RepeatedMembers repeated) {
  auto document = json::read_strict(bytes, json::ReadOptions{.max_depth = kMaxJsonDepth, .repeated = repeated});
  if (!document) {
    if (is_data_error(document.error())) {
      return base::unexpected(
          plain(422, "Failed to deserialize the JSON body into the target type: " + document.error()));
    }
    return base::unexpected(plain(400, "Failed to parse the request body as JSON: " + document.error()));
  }
  return std::move(*document).take_json();
}

boost::asio::awaitable<base::Expected<nlohmann::ordered_json, HttpAnswer>> read_json_body(
    const IpcRequest& request, json::RepeatedMembers repeated) {
  // A missing header is refused just like a wrong one.
  if (!request.content_type || !is_json_content_type(*request.content_type)) {
    co_return base::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  }
  std::string bytes;
  // Without a body object `bytes` stays empty, and the parser then judges the empty text like any
  // other.
  if (request.body != nullptr) {
    auto read = co_await request.body->read(kMaxJsonBody);
    if (!read) {
      switch (read.error().kind) {
        case BodyFailure::Kind::kTooLarge:
          co_return base::unexpected(plain(413, "Failed to buffer the request body: length limit exceeded"));
        case BodyFailure::Kind::kTransport:
        case BodyFailure::Kind::kDropped:
          co_return base::unexpected(plain(400, "Failed to buffer the request body: " + read.error().text));
      }
    }
    bytes = std::move(*read);
  }
  co_return parse_json_body(bytes, repeated);
}

// The limit is inclusive: a body of exactly `limit` bytes passes. A successful read moves the
// bytes out, so the body is meant to be read once; a refusal leaves them in place.
boost::asio::awaitable<base::Expected<std::string, BodyFailure>> MemoryBody::read(std::size_t limit) {
  if (bytes_.size() > limit) co_return base::unexpected(BodyFailure{BodyFailure::Kind::kTooLarge, {}});
  co_return std::move(bytes_);
}

}  // namespace tavrel::zizaru
