// Any text: the scanner and nlohmann's parser agree on whether it is JSON, except where they differ by
// design; a scanned text's spans nest and cover it; and the strict reader, keeping a repeated
// member's last value, builds exactly what nlohmann builds, each value's span reading as that value.
//
// The designed differences: nlohmann skips a leading byte-order mark and stops at a NUL byte where it
// looks for the next token, both refused here; it refuses a number beyond a double's range, which is
// well-formed JSON to the scanner (the strict reader refuses it as out of range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_scan.hpp"
#include "base/strict_json.hpp"

namespace {

namespace json = tavrel::base::json;
using ordered_json = nlohmann::ordered_json;

void require(bool condition) {
  if (!condition) std::abort();
}

bool only(std::string_view text, std::size_t from, std::size_t to, std::string_view punctuation) {
  if (from > to) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (std::string_view(" \t\r\n").find(text[i]) == std::string_view::npos &&
        punctuation.find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Each container's children lie inside it in order, names before their values, with only whitespace
// and the grammar's punctuation between; the root with whitespace around it is the whole text.
void check_spans(std::string_view text, const json::ScanTree& tree) {
  require(!tree.values.empty());
  const json::Span root = tree.values[0].span;
  require(only(text, 0, root.begin, "") && only(text, root.end, text.size(), ""));
  require(tree.values[0].subtree_size == tree.values.size());
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    const json::ValueSpan& v = tree.values[i];
    require(v.span.begin < v.span.end && v.span.end <= text.size());
    const bool object = v.kind == json::ValueKind::kObject;
    if (!object && v.kind != json::ValueKind::kArray) {
      require(v.subtree_size == 1);
      continue;
    }
    require(text[v.span.begin] == (object ? '{' : '[') && text[v.span.end - 1] == (object ? '}' : ']'));
    std::size_t cursor = v.span.begin + 1;
    std::size_t child = i + 1;
    const std::size_t end = i + v.subtree_size;
    while (child < end) {
      const json::ValueSpan& c = tree.values[child];
      const std::string_view separator = cursor == v.span.begin + 1 ? "" : ",";
      if (object) {
        require(!c.name.empty() && only(text, cursor, c.name.begin, separator));
        require(text[c.name.begin] == '"' && text[c.name.end - 1] == '"' && only(text, c.name.end, c.span.begin, ":"));
      } else {
        require(c.name.empty() && only(text, cursor, c.span.begin, separator));
      }
      cursor = c.span.end;
      child += c.subtree_size;
    }
    require(child == end && only(text, cursor, v.span.end - 1, ""));
  }
}

// Each value's span, cut out of the text, reads as that very value: the in-place editors replace
// and remove values by these spans.
void check_slices(std::string_view text, const json::ValueRef& value) {
  const json::Span span = value.place().span;
  const std::string_view slice = text.substr(span.begin, span.size());
  require(ordered_json::parse(slice.begin(), slice.end()) == value.json());
  for (const auto& child : value.children()) check_slices(text, child);
}

enum class Verdict { kValid, kInvalid, kOutOfRange };

Verdict nlohmann_verdict(std::string_view text) {
  try {
    const auto parsed = ordered_json::parse(text.begin(), text.end());
    (void)parsed;
    return Verdict::kValid;
  } catch (const ordered_json::out_of_range&) {
    return Verdict::kOutOfRange;
  } catch (const ordered_json::parse_error&) {
    return Verdict::kInvalid;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Deeper than any text of this size can nest, so that the limit never decides here.
  const std::size_t limit = size + 1;

  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) {
    const auto with_mark = json::scan_tree(text, limit);
    require(!with_mark && with_mark.error().reason == "expected value" && with_mark.error().consumed == 1);
    body.remove_prefix(3);
  }
  const auto tree = json::scan_tree(body, limit);
  if (tree) check_spans(body, *tree);
  if (!tree) require(tree.error().consumed <= body.size());

  const Verdict verdict = nlohmann_verdict(text);
  if (!tree && tree.error().reason == "trailing characters" && body[tree.error().consumed - 1] == '\0') {
    require(verdict != Verdict::kInvalid);
    require(json::scan_tree(body.substr(0, tree.error().consumed - 1), limit).has_value());
    return 0;
  }
  if (verdict == Verdict::kOutOfRange) {
    // nlohmann stops at the number, so a syntax fault after it is not compared.
    if (!tree) return 0;
    const auto strict = json::read_strict(body, {limit, json::RepeatedMembers::kKeepLast});
    require(!strict && strict.error().starts_with("number out of range at line "));
    return 0;
  }
  require(tree.has_value() == (verdict == Verdict::kValid));
  if (!tree) return 0;

  const auto kept = json::read_strict(body, {limit, json::RepeatedMembers::kKeepLast});
  require(kept.has_value() && kept->json() == ordered_json::parse(text.begin(), text.end()));
  const auto reported = json::read_strict(body, {limit, json::RepeatedMembers::kReport});
  require(reported.has_value());
  check_slices(body, reported->root());
  const auto strict = json::read_strict(body, {limit, json::RepeatedMembers::kFail});
  require(strict.has_value() == tree->repeated.empty());
  return 0;
}
