#include "base/json_scan.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/utf8.hpp"

namespace tavrel::base::json {
namespace {

constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectSeparator = "expected `,` or `}`";
constexpr std::string_view kExpectedArraySeparator = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kEof = "EOF while parsing a value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the plain run of a string: the quote, the backslash, controls and non-ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Above this many members an object's names are also kept in a hash set, so that a hostile object
// with a huge number of members costs linear time, while small objects compare a few views.
constexpr std::size_t kLinearNameLimit = 16;

class Scanner {
 public:
  Scanner(std::string_view text, ScanOptions options, ScanHandler& handler)
      : text_(text),
        bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        size_(text.size()),
        max_depth_(options.max_depth),
        keep_lone_surrogates_(options.keep_lone_surrogates),
        handler_(handler) {}

  Expected<ScanEnd, ScanError> run() {
    if (document()) return ScanEnd::kComplete;
    if (stopped_) return ScanEnd::kStoppedByHandler;
    return unexpected(ScanError{reason_, consumed_, position_after(text_, consumed_)});
  }

 private:
  struct Frame {
    bool object = false;
    std::size_t open_offset = 0;
    std::size_t first_name = 0;     // index into names_
    std::size_t first_escaped = 0;  // size of escaped_names_ when the object opened
    std::unique_ptr<std::unordered_set<std::string_view>> name_index;
  };

  // What reading at a value's place did: failed, read a whole value, or opened a non-empty
  // container whose first member's value or first element comes next.
  enum class Step { kFailed, kComplete, kOpened };

  // The whole text: a value, then nothing but whitespace. A loop, not recursion, so that the depth
  // limit alone bounds the nesting, whatever limit the caller gives.
  bool document() {
    for (;;) {
      const Step step = value();
      if (step == Step::kFailed) return false;
      if (step == Step::kOpened) continue;
      if (!after_value()) return false;
      if (frames_.empty()) return true;
    }
  }

  // After a complete value: closes containers until a `,` asks for the next value (true with
  // frames left) or the text ends well (true with none left).
  bool after_value() {
    for (;;) {
      skip_whitespace();
      if (frames_.empty()) {
        if (pos_ != size_) return fail(kTrailingCharacters, pos_ + 1);
        return true;
      }
      if (pos_ == size_) return eof();
      const bool object = frames_.back().object;
      const unsigned char c = bytes_[pos_];
      if (c == ',') {
        ++pos_;
        return !object || member_name();
      }
      if (c != (object ? '}' : ']')) {
        return fail(object ? kExpectedObjectSeparator : kExpectedArraySeparator, pos_ + 1);
      }
      if (!close_container()) return false;
    }
  }

  Step value() {
    skip_whitespace();
    if (pos_ == size_) return step(eof());
    switch (bytes_[pos_]) {
      case '{': return open_container(true);
      case '[': return open_container(false);
      case '"': {
        const std::size_t begin = pos_;
        std::string_view decoded;
        reading_value_ = true;
        lone_seen_ = false;
        const bool read = string(decoded);
        reading_value_ = false;
        if (!read) return Step::kFailed;
        if (lone_seen_) return step(emit(handler_.kept_string({begin, pos_})));
        return step(emit(handler_.string_value({begin, pos_}, decoded)));
      }
      case 't': return step(literal("true", [&](Span s) { return handler_.bool_value(s, true); }));
      case 'f': return step(literal("false", [&](Span s) { return handler_.bool_value(s, false); }));
      case 'n': return step(literal("null", [&](Span s) { return handler_.null_value(s); }));
      default:
        if (bytes_[pos_] == '-' || is_digit(bytes_[pos_])) return step(number());
        return step(fail(kExpectedValue, pos_ + 1));
    }
  }
  static Step step(bool read) { return read ? Step::kComplete : Step::kFailed; }

  // Opens `{` or `[`: an empty one is closed at once; a non-empty object has its first name read.
  Step open_container(bool object) {
    if (frames_.size() >= max_depth_) return step(fail(kRecursionLimit, pos_ + 1));
    const std::size_t open = pos_++;
    if (!emit(object ? handler_.begin_object(open) : handler_.begin_array(open))) return Step::kFailed;
    Frame frame;
    frame.object = object;
    frame.open_offset = open;
    frame.first_name = names_.size();
    frame.first_escaped = escaped_names_ ? escaped_names_->size() : 0;
    frames_.push_back(std::move(frame));
    skip_whitespace();
    if (pos_ == size_) return step(eof());
    if (bytes_[pos_] == (object ? '}' : ']')) return step(close_container());
    if (object && !member_name()) return Step::kFailed;
    return Step::kOpened;
  }

  bool close_container() {
    Frame& frame = frames_.back();
    const Span span{frame.open_offset, ++pos_};
    const bool object = frame.object;
    names_.resize(frame.first_name);
    if (escaped_names_) escaped_names_->resize(frame.first_escaped);
    frames_.pop_back();
    return emit(object ? handler_.end_object(span) : handler_.end_array(span));
  }

  bool member_name() {
    skip_whitespace();
    if (pos_ == size_) return eof();
    if (bytes_[pos_] != '"') return fail(kKeyMustBeString, pos_ + 1);
    const std::size_t begin = pos_;
    std::string_view decoded;
    if (!string(decoded)) return false;
    const bool repeated = remember_name(decoded);
    if (!emit(handler_.member_name({begin, pos_}, decoded, repeated))) return false;
    skip_whitespace();
    if (pos_ == size_) return eof();
    if (bytes_[pos_] != ':') return fail(kExpectedColon, pos_ + 1);
    ++pos_;
    return true;
  }

  // Records the name in the innermost object; true when it was there already.
  bool remember_name(std::string_view decoded) {
    Frame& frame = frames_.back();
    if (decoded.data() == scratch_.data()) {
      if (!escaped_names_) escaped_names_.emplace();
      escaped_names_->emplace_back(decoded);
      decoded = escaped_names_->back();
    }
    const auto first = names_.begin() + static_cast<std::ptrdiff_t>(frame.first_name);
    const std::size_t count = names_.size() - frame.first_name;
    if (frame.name_index == nullptr && count >= kLinearNameLimit) {
      frame.name_index = std::make_unique<std::unordered_set<std::string_view>>(first, names_.end());
    }
    if (frame.name_index != nullptr) {
      if (!frame.name_index->insert(decoded).second) return true;
    } else if (std::find(first, names_.end(), decoded) != names_.end()) {
      return true;
    }
    names_.push_back(decoded);
    return false;
  }

  template <class Emit>
  bool literal(std::string_view word, Emit emit_value) {
    const std::size_t begin = pos_;
    for (const char expected : word) {
      if (pos_ == size_) return eof();
      if (text_[pos_] != expected) return fail(kExpectedValue, pos_ + 1);
      ++pos_;
    }
    return emit(emit_value(Span{begin, pos_}));
  }

  bool number() {
    const std::size_t begin = pos_;
    NumberForm form;
    if (bytes_[pos_] == '-') {
      form.negative = true;
      ++pos_;
    }
    if (!digits(/*leading_zero_ends=*/true)) return false;
    if (pos_ < size_ && bytes_[pos_] == '.') {
      form.integral = false;
      ++pos_;
      if (!digits(false)) return false;
    }
    if (pos_ < size_ && (bytes_[pos_] == 'e' || bytes_[pos_] == 'E')) {
      form.integral = false;
      ++pos_;
      if (pos_ < size_ && (bytes_[pos_] == '+' || bytes_[pos_] == '-')) ++pos_;
      if (!digits(false)) return false;
    }
    return emit(handler_.number_value({begin, pos_}, form));
  }

  // One or more digits; for the integer part a leading zero stands alone.
  bool digits(bool leading_zero_ends) {
    if (pos_ == size_) return eof();
    if (!is_digit(bytes_[pos_])) return fail(kInvalidNumber, pos_ + 1);
    if (leading_zero_ends && bytes_[pos_] == '0') {
      ++pos_;
      return true;
    }
    while (pos_ < size_ && is_digit(bytes_[pos_])) ++pos_;
    return true;
  }

  // A string from its opening quote at pos_; `decoded` views the text when nothing was escaped,
  // scratch_ otherwise.
  bool string(std::string_view& decoded) {
    const std::size_t content = ++pos_;
    for (;;) {
      while (pos_ < size_ && !kStringStop[bytes_[pos_]]) ++pos_;
      if (pos_ == size_) return eof();
      const unsigned char c = bytes_[pos_];
      if (c == '"') {
        decoded = text_.substr(content, pos_ - content);
        ++pos_;
        return true;
      }
      if (c == '\\') break;
      if (!plain_special_byte()) return false;
    }
    scratch_.assign(text_.data() + content, pos_ - content);
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < size_ && !kStringStop[bytes_[pos_]]) ++pos_;
      scratch_.append(text_.data() + run, pos_ - run);
      if (pos_ == size_) return eof();
      const unsigned char c = bytes_[pos_];
      if (c == '"') {
        decoded = scratch_;
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      const std::size_t start = pos_;
      if (!plain_special_byte()) return false;
      scratch_.append(text_.data() + start, pos_ - start);
    }
  }

  // A control byte (refused) or a UTF-8 sequence (checked and passed over).
  bool plain_special_byte() {
    if (bytes_[pos_] < 0x20) return fail(kControlCharacter, pos_ + 1);
    std::uint32_t cp = 0;
    const std::size_t length = utf8_sequence_length(bytes_ + pos_, bytes_ + size_, cp);
    if (length == 0) return fail(kInvalidCodePoint, pos_ + 1);
    pos_ += length;
    return true;
  }

  // An escape from its backslash at pos_, appended decoded to scratch_.
  bool escape() {
    if (++pos_ == size_) return eof();
    const unsigned char c = bytes_[pos_++];
    switch (c) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return fail(kInvalidEscape, pos_);
    }
    std::uint32_t unit = 0;
    if (!hex_quad(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return lone_surrogate();
    if (unit >= 0xd800 && unit <= 0xdbff && keeping_lone_surrogates()) {
      std::uint32_t low = 0;
      if (!low_surrogate_follows(low)) return lone_surrogate();
      pos_ += 6;
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    } else if (unit >= 0xd800 && unit <= 0xdbff) {
      // A high surrogate is only half a code point: its low half must follow as `\uDC00`..`\uDFFF`.
      for (const char expected : std::string_view("\\u")) {
        if (pos_ == size_) return eof();
        if (text_[pos_] != expected) return fail(kInvalidEscape, pos_ + 1);
        ++pos_;
      }
      std::uint32_t low = 0;
      if (!hex_quad(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(kInvalidEscape, pos_);
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(scratch_, unit);
    return true;
  }

  bool keeping_lone_surrogates() const { return keep_lone_surrogates_ && reading_value_; }

  // An unpaired surrogate escape: refused, or in a value string that the caller keeps as written,
  // noted (the decoded text, which nobody reads then, gets U+FFFD).
  bool lone_surrogate() {
    if (!keeping_lone_surrogates()) return fail(kInvalidEscape, pos_);
    lone_seen_ = true;
    append_utf8(scratch_, 0xfffd);
    return true;
  }

  // Whether `\uDC00`..`\uDFFF` stands at pos_, read without consuming it.
  bool low_surrogate_follows(std::uint32_t& low) const {
    if (size_ - pos_ < 6 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    low = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int digit = hex_value(bytes_[i]);
      if (digit < 0) return false;
      low = (low << 4) | static_cast<std::uint32_t>(digit);
    }
    return low >= 0xdc00 && low <= 0xdfff;
  }

  bool hex_quad(std::uint32_t& out) {
    for (int i = 0; i < 4; ++i) {
      if (pos_ == size_) return eof();
      const int digit = hex_value(bytes_[pos_]);
      if (digit < 0) return fail(kInvalidEscape, pos_ + 1);
      out = (out << 4) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  void skip_whitespace() {
    while (pos_ < size_ && is_whitespace(bytes_[pos_])) ++pos_;
  }

  bool emit(bool handler_continues) {
    if (!handler_continues) stopped_ = true;
    return handler_continues;
  }
  bool fail(std::string_view reason, std::size_t consumed) {
    reason_ = reason;
    consumed_ = consumed;
    return false;
  }
  bool eof() { return fail(kEof, size_); }

  const std::string_view text_;
  const unsigned char* const bytes_;
  const std::size_t size_;
  const std::size_t max_depth_;
  const bool keep_lone_surrogates_;
  ScanHandler& handler_;
  bool reading_value_ = false;  // the string being read is a value, not a member name
  bool lone_seen_ = false;      // that value holds an unpaired surrogate escape
  std::size_t pos_ = 0;
  // A request line or a record is a few levels deep with a handful of names per object: both stacks
  // start inside the scanner, so that such a text is scanned without allocating. Deeper or wider
  // texts spill to the heap.
  boost::container::small_vector<Frame, 8> frames_;
  // The decoded names of every open object, innermost last; escaped ones live in escaped_names_
  // (a deque, so that views of earlier ones survive its growth), made for the first of them only.
  boost::container::small_vector<std::string_view, 16> names_;
  std::optional<std::deque<std::string>> escaped_names_;
  std::string scratch_;
  bool stopped_ = false;
  std::string_view reason_;
  std::size_t consumed_ = 0;
};

// Collects the tree: a value's entry is made when it starts, its end and subtree size when it ends.
class TreeCollector final : public ScanHandler {
 public:
  explicit TreeCollector(ScanTree& tree) : tree_(tree) {}

  bool null_value(Span span) override { return leaf(ValueKind::kNull, span); }
  bool bool_value(Span span, bool) override { return leaf(ValueKind::kBoolean, span); }
  bool number_value(Span span, NumberForm) override { return leaf(ValueKind::kNumber, span); }
  bool string_value(Span span, std::string_view) override { return leaf(ValueKind::kString, span); }
  bool begin_object(std::size_t open_offset) override { return open(ValueKind::kObject, open_offset); }
  bool member_name(Span span, std::string_view, bool repeated) override {
    if (repeated) tree_.repeated.push_back({tree_.values[open_.back()].span.begin, span});
    name_ = span;
    return true;
  }
  bool end_object(Span span) override { return close(span); }
  bool begin_array(std::size_t open_offset) override { return open(ValueKind::kArray, open_offset); }
  bool end_array(Span span) override { return close(span); }

 private:
  bool leaf(ValueKind kind, Span span) {
    tree_.values.push_back({kind, span, std::exchange(name_, Span{}), 1});
    return true;
  }
  bool open(ValueKind kind, std::size_t open_offset) {
    open_.push_back(tree_.values.size());
    return leaf(kind, Span{open_offset, open_offset + 1});
  }
  bool close(Span span) {
    ValueSpan& value = tree_.values[open_.back()];
    value.span = span;
    value.subtree_size = static_cast<std::uint32_t>(tree_.values.size() - open_.back());
    open_.pop_back();
    return true;
  }

  ScanTree& tree_;
  boost::container::small_vector<std::size_t, 16> open_;
  Span name_;
};

}  // namespace

Expected<ScanEnd, ScanError> scan(std::string_view text, std::size_t max_depth, ScanHandler& handler) {
  return Scanner(text, ScanOptions{max_depth}, handler).run();
}

Expected<ScanEnd, ScanError> scan(std::string_view text, ScanOptions options, ScanHandler& handler) {
  return Scanner(text, options, handler).run();
}

Expected<ScanTree, ScanError> scan_tree(std::string_view text, std::size_t max_depth) {
  ScanTree tree;
  TreeCollector collector(tree);
  auto scanned = scan(text, max_depth, collector);
  if (!scanned) return unexpected(std::move(scanned).error());
  return tree;
}

Position position_after(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  if (consumed == 0) return Position{1, 0};
  const std::size_t last = consumed - 1;
  const std::string_view before = text.substr(0, last);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return Position{line, last - line_start + 1};
}

std::string position_suffix(Position position) {
  return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string ScanError::message() const { return std::string(reason) + position_suffix(position); }

}  // namespace tavrel::base::json
