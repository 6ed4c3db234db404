/*
 * Edits JSON text by replacing one byte range and leaving the rest as it was. Given text that is
 * not blank, an editor reads it into a tree with the places of its values, finds the container
 * concerned and works out a splice in the surrounding layout. It then gives up the places, makes
 * the same change to the tree, and hands the spliced text and that tree to the self-check. The
 * splice must be computed before the document is given up, as it is derived from places the
 * document holds. Setting an equal value or removing an absent member returns the text as it came.
 */
#include "agent/host_adapters/json_edit.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strict_json.hpp"

namespace tavrel::agent::host_adapters {
namespace json = base::json;
using nlohmann::ordered_json;

namespace {

// One limit for the first read, the matching scan and the whole reread, so that all three accept
// the same nesting. A value that takes the edited text past it makes the self-check fail.
constexpr std::size_t kHostJsonDepth = 128;

// Empty text counts as white space too, since the search finds nothing in it.
bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

JsonEditError parse_error(std::string message) { return {JsonEditError::Kind::kParse, std::move(message)}; }

// Repeats are reported, not refused, because one elsewhere in the file does not concern the edit;
// find_member refuses those in the objects on the path.
base::Expected<json::StrictDocument, std::string> read_keeping_repeats(std::string_view text) {
  return json::read_strict(text, {.max_depth = kHostJsonDepth,
                                  .repeated = json::RepeatedMembers::kReport,
                                  .keep_unreadable_values = true});
}

// The place of the first value in `doc` equal to `kept`, searched in document order.
std::optional<json::Span> place_of(json::ValueRef at, const ordered_json& kept) {
  // A container is compared before its children, so of two equal kept values the earlier one is
  // named.
  if (at.json() == kept) return at.place().span;
  for (const json::ValueRef& child : at.children()) {
    if (auto found = place_of(child, kept)) return found;
  }
  return std::nullopt;
}

// A value a read kept as written cannot be written anew: an edit that would is refused, naming the
// value's kind and its place in `doc` (when it came from there).
std::optional<JsonEditError> refuse_rewriting(const ordered_json& value, const json::StrictDocument* doc) {
  const ordered_json* kept = json::first_kept_value(value);
  if (kept == nullptr) return std::nullopt;
  std::string where;
  if (doc != nullptr) {
    // A kept value with no equal in the document leaves `where` empty, and the message then ends
    // after the kind.
    if (const auto span = place_of(doc->root(), *kept)) {
      where = json::position_suffix(json::position_of(doc->text(), span->begin));
    }
  }
  return JsonEditError{JsonEditError::Kind::kKeptValue,
                       fmt::format("cannot rewrite the {}{}", json::kept_kind_text(*json::kept_value_kind(*kept)), where)};
}

// The leading blanks of the line that holds `offset`.
std::string_view line_indent(std::string_view text, std::size_t offset) {
  // The search starts one byte before `offset`, so a line feed at `offset` itself does not count.
  // In "{\n  \"a\": 1\n}" the name is at offset 4: the line feed is found at 1, the line starts at
  // 2, and the result is the two blanks before the name.
  const std::size_t newline = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t start = (newline == std::string_view::npos || offset == 0) ? 0 : newline + 1;
  const std::size_t end = text.find_first_not_of(" \t", start);
  return text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
}

// The first line feed decides for the whole text: CR LF when a carriage return precedes it. Text
// without a line feed, or starting with one, gets a plain line feed.
std::string_view line_end_of(std::string_view text) {
  const std::size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

bool has_newline(std::string_view text, std::size_t begin, std::size_t end) {
  return text.substr(begin, end - begin).find('\n') != std::string_view::npos;
}

// How the document lays its values out.
struct JsonLayout {
  std::string step;  // one indentation level
  std::string newline;
  // Whether the top-level object spans lines. It decides only for empty containers, which have no
  // items to show a layout of their own.
  bool multi_line = false;
};

// The root must be an object, since its first child is measured from its name; the splice builders
// run after walk has checked that. The step stays at two blanks when the first member shares the
// brace's line or is indented no deeper than it.
JsonLayout layout_of(const json::StrictDocument& doc) {
  const std::string_view text = doc.text();
  JsonLayout layout{"  ", std::string(line_end_of(text)), false};
  const json::ValueRef root = doc.root();
  layout.multi_line = has_newline(text, root.place().span.begin, root.place().span.end);
  const auto members = root.children();
  if (!members.empty() && has_newline(text, root.place().span.begin, members.front().place().name.begin)) {
    const std::string_view outer = line_indent(text, root.place().span.begin);
    const std::string_view inner = line_indent(text, members.front().place().name.begin);
    // With the brace at the line's start and the first member after four blanks, outer is 0 long,
    // inner 4, and the step is those four. A tab is taken over as a tab.
    if (inner.size() > outer.size()) layout.step = std::string(inner.substr(outer.size()));
  }
  return layout;
}

// `value` pretty-printed for a place whose line starts with `indent`.
void render_pretty(const ordered_json& value, const std::string& indent, const JsonLayout& layout, std::string& out) {
  // Writes from the value's first byte on; the caller has already written the indentation or name
  // before it. With `indent` and the step both two blanks, the array [1] gives "[", then 1 on a
  // line with four blanks, then "]" on a line with two.
  const bool object = value.is_object();
  // Empty containers are written here as {} or []; below they would be opened onto two lines.
  if ((!object && !value.is_array()) || value.empty()) {
    out += value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    return;
  }
  const std::string inner = indent + layout.step;
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += first ? "" : ",";
    first = false;
    out += layout.newline + inner;
    if (object) out += ordered_json(it.key()).dump() + ": ";
    render_pretty(*it, inner, layout, out);
  }
  out += layout.newline + indent + (object ? '}' : ']');
}

// Strict handling makes dump throw on a string that is not valid UTF-8 instead of replacing bytes
// in the user's file.
std::string compact(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict); }

// One replacement of bytes [begin, end) of the original text.
struct Splice {
  // Offsets hold only for the text that was read, so an editor applies one splice and no more.
  // Equal `begin` and `end` insert without removing; an empty `with` only deletes.
  std::size_t begin;
  std::size_t end;
  std::string with;
};

std::string apply_splice(std::string_view text, const Splice& splice) {
  std::string out;
  out.reserve(text.size() + splice.with.size());
  out.append(text.substr(0, splice.begin));
  out += splice.with;
  out.append(text.substr(splice.end));
  return out;
}

// The object member `name` of `object`, refusing a name repeated there.
JsonEditResult<std::optional<json::ValueRef>> find_member(const json::StrictDocument& doc, json::ValueRef object,
                                                          const std::string& name) {
  // object_begin tells objects apart, so the same name repeated in some other object does not stop
  // this edit.
  for (const auto& repeat : doc.repeated()) {
    if (repeat.object_begin != object.place().span.begin) continue;
    const auto raw = doc.text().substr(repeat.name.begin, repeat.name.size());
    // The raw name still has its quotes and escapes, so it is parsed before comparing; a repeat
    // spelled with an escape is found as well.
    if (ordered_json::parse(raw).get<std::string>() == name) {
      return base::unexpected(parse_error(fmt::format("duplicate field `{}`{}", name, doc.after(repeat.name))));
    }
  }
  return object.member(name);
}

// The deepest member of `path` present, checked to be objects down to it.
struct PathWalk {
  json::ValueRef container;  // the innermost object reached
  std::size_t depth = 0;     // path members found
  // Empty when the path stops early; path[depth] is then the first name that is missing.
  std::optional<json::ValueRef> target;
};

// For the path a, b, c in {"a":{}} the result is the object under a, depth 1 and no target: b is
// missing there, and the caller has to create b and c.
JsonEditResult<PathWalk> walk(const json::StrictDocument& doc, const JsonMemberPath& path) {
  json::ValueRef current = doc.root();
  if (!current.json().is_object()) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kShape, "top-level JSON must be an object"});
  }
  for (std::size_t depth = 0; depth < path.size(); ++depth) {
    auto found = find_member(doc, current, path[depth]);
    if (!found) return base::unexpected(std::move(found).error());
    if (!*found) return PathWalk{current, depth, std::nullopt};
    // The last member may hold a value of any kind, so it is returned before the object check that
    // the members above it must pass.
    if (depth + 1 == path.size()) return PathWalk{current, depth + 1, *found};
    if (!(*found)->json().is_object()) {
      return base::unexpected(
          JsonEditError{JsonEditError::Kind::kShape, fmt::format("{}: expected an object", path[depth])});
    }
    current = **found;
  }
  // Only an empty path comes here, as each turn of the loop returns or moves one step down.
  return PathWalk{current, 0, std::nullopt};
}

Splice replace_value(const json::StrictDocument& doc, json::ValueRef container, json::ValueRef target,
                     const ordered_json& value) {
  const std::string_view text = doc.text();
  const auto members = container.children();
  // The container's own layout decides, not the document's: a value in a compact object stays on
  // one line even when the file spans many. The target is one of the members, so front() exists.
  const bool multi_line = has_newline(text, container.place().span.begin, members.front().place().name.begin);
  std::string with;
  if (multi_line) {
    render_pretty(value, std::string(line_indent(text, target.place().name.begin)), layout_of(doc), with);
  } else {
    with = compact(value);
  }
  // Only the value's bytes are replaced, so the member's name, its colon and the blanks around
  // them remain.
  return {target.place().span.begin, target.place().span.end, std::move(with)};
}

Splice insert_member(const json::StrictDocument& doc, json::ValueRef container, const std::string& name,
                     const ordered_json& value) {
  const std::string_view text = doc.text();
  const JsonLayout layout = layout_of(doc);
  const json::Span object = container.place().span;
  const auto members = container.children();
  // Dumping the name as a JSON string adds the quotes and the escapes it needs.
  const std::string key = ordered_json(name).dump();
  if (members.empty()) {
    // The whole inside of the braces is replaced, so blanks in an empty object go: { } becomes
    // {"b":1}.
    if (!layout.multi_line) return {object.begin + 1, object.end - 1, key + ":" + compact(value)};
    // The indentation is that of the line holding the brace, not the brace's column, so an object
    // opened after its name lines up with that name.
    const std::string outer(line_indent(text, object.begin));
    std::string with = layout.newline + outer + layout.step + key + ": ";
    render_pretty(value, outer + layout.step, layout, with);
    with += layout.newline + outer;
    return {object.begin + 1, object.end - 1, std::move(with)};
  }
  const auto& first = members.front().place();
  const auto& last = members.back().place();
  // The text goes right after the last value, so the line break and blanks before the closing
  // brace stay as they were. Siblings are taken to be indented like the first member.
  if (has_newline(text, object.begin, first.name.begin)) {
    const std::string indent(line_indent(text, first.name.begin));
    std::string with = "," + layout.newline + indent + key + ": ";
    render_pretty(value, indent, layout, with);
    return {last.span.end, last.span.end, std::move(with)};
  }
  // A compact object keeps its own separators.
  const std::string colon(text.substr(first.name.end, first.span.begin - first.name.end));
  // With two members or more, the text between the first two is copied, whatever its blanks. With
  // one, a blank in the colon text decides: {"a": 1} gains ", " and becomes {"a": 1, "b": 2},
  // while {"a":1} becomes {"a":1,"b":2}.
  const std::string comma = members.size() > 1
                                ? std::string(text.substr(first.span.end, members[1].place().name.begin - first.span.end))
                                : (colon.find(' ') != std::string::npos ? ", " : ",");
  return {last.span.end, last.span.end, comma + key + colon + compact(value)};
}

// Where a member's text starts: its name, or for an array element its value.
std::size_t item_begin(const json::ValueSpan& place) { return place.name.empty() ? place.span.begin : place.name.begin; }

Splice remove_item_splice(json::ValueRef container, std::size_t index) {
  // Serves objects and arrays alike. The index must be within the children; the callers see to
  // that first.
  const auto items = container.children();
  const json::Span outer = container.place().span;
  // With one item there is no comma to take, and everything between the brackets goes, line breaks
  // included.
  if (items.size() == 1) return {outer.begin + 1, outer.end - 1, ""};
  // Cutting up to the start of the next item takes the comma after this one and puts the next in
  // its place: removing b from {"a":1,"b":2,"c":3} cuts "b":2, and leaves {"a":1,"c":3}.
  if (index + 1 < items.size()) return {item_begin(items[index].place()), item_begin(items[index + 1].place()), ""};
  // The last item has no comma after it, so the cut starts at the end of the one before. Removing
  // c from the same text cuts ,"c":3 and keeps the blanks before the closing bracket.
  return {items[index - 1].place().span.end, items[index].place().span.end, ""};
}

// The target is recognised by its span, as several members may hold equal values. It must be a
// child of `container`: the loop has no other end.
Splice remove_member_splice(json::ValueRef container, json::ValueRef target) {
  const auto members = container.children();
  std::size_t index = 0;
  while (members[index].place().span != target.place().span) ++index;
  return remove_item_splice(container, index);
}

Splice append_element_splice(const json::StrictDocument& doc, json::ValueRef array, const ordered_json& value) {
  const std::string_view text = doc.text();
  const JsonLayout layout = layout_of(doc);
  const json::Span outer = array.place().span;
  const auto items = array.children();
  if (items.empty()) {
    // An empty array shows no layout, so the document's decides: it stays on one line in a compact
    // document and opens onto lines in any other.
    if (!layout.multi_line) return {outer.begin + 1, outer.end - 1, compact(value)};
    const std::string indent(line_indent(text, outer.begin));
    std::string with = layout.newline + indent + layout.step;
    render_pretty(value, indent + layout.step, layout, with);
    with += layout.newline + indent;
    return {outer.begin + 1, outer.end - 1, std::move(with)};
  }
  const auto& first = items.front().place();
  const auto& last = items.back().place();
  // The same rule as for members, measured from the first element's value, since elements have no
  // names.
  if (has_newline(text, outer.begin, first.span.begin)) {
    const std::string indent(line_indent(text, first.span.begin));
    std::string with = "," + layout.newline + indent;
    render_pretty(value, indent, layout, with);
    return {last.span.end, last.span.end, std::move(with)};
  }
  // [1, 2] lends its ", " and becomes [1, 2, 3]. A single element shows no separator, so [1]
  // becomes [1,3].
  const std::string comma =
      items.size() > 1 ? std::string(text.substr(first.span.end, items[1].place().span.begin - first.span.end)) : ",";
  return {last.span.end, last.span.end, comma + compact(value)};
}

// The array at `path`, refusing repeated names on the way.
JsonEditResult<json::ValueRef> find_array(const json::StrictDocument& doc, const JsonMemberPath& path) {
  auto reached = walk(doc, path);
  if (!reached) return base::unexpected(std::move(reached).error());
  // A missing member and one of another kind give the same error; nothing is created on the way to
  // an array.
  if (!reached->target || !reached->target->json().is_array()) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kShape, fmt::format("{}: expected an array", path.back())});
  }
  return *reached->target;
}

// The last step as the error texts show it (empty for the top level).
std::string last_step_text(const JsonPath& path) {
  if (path.empty()) return {};
  if (const auto* name = std::get_if<std::string>(&path.back())) return *name;
  return std::to_string(std::get<std::size_t>(path.back()));
}

// The array at `path` of names and indexes, refusing repeated names on the way.
JsonEditResult<json::ValueRef> find_array_at(const json::StrictDocument& doc, const JsonPath& path) {
  const auto shape = [](std::string message) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kShape, std::move(message)});
  };
  // Unlike walk, this takes a missing member as an error, as there is nothing to remove below it.
  // In {"g":[{"h":[1,2]}]} the steps g, 0, h lead to [1,2].
  json::ValueRef current = doc.root();
  for (const JsonStep& step : path) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (!current.json().is_object()) return shape(fmt::format("{}: expected an object", *name));
      auto found = find_member(doc, current, *name);
      if (!found) return base::unexpected(std::move(found).error());
      if (!*found) return shape(fmt::format("{}: no such member", *name));
      current = **found;
      continue;
    }
    const std::size_t index = std::get<std::size_t>(step);
    // The kind is tested first, because size() on an object would count its members and let an
    // index through.
    if (!current.json().is_array() || index >= current.json().size()) {
      return shape(fmt::format("{}: no such element", index));
    }
    current = current.children()[index];
  }
  if (!current.json().is_array()) {
    return shape(fmt::format("{}: expected an array", last_step_text(path)));
  }
  return current;
}

ordered_json::json_pointer pointer_to(const JsonPath& path) {
  ordered_json::json_pointer pointer;
  for (const JsonStep& step : path) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      // Appending a name adds it as one unescaped token, so a name containing a slash does not
      // split into two steps.
      pointer /= *name;
    } else {
      pointer /= std::get<std::size_t>(step);
    }
  }
  return pointer;
}

// `value` wrapped in the objects of path[from, size - 1).
ordered_json nest(const JsonMemberPath& path, std::size_t from, const ordered_json& value) {
  // `path` must not be empty, as size() - 1 would wrap. The name path[from] is left out because
  // insert_member writes it itself. For a, b, c and `from` 1 the loop runs once, for c, and gives
  // {"c": value}, which is then inserted under b.
  ordered_json out = value;
  for (std::size_t i = path.size() - 1; i > from; --i) out = ordered_json{{path[i], std::move(out)}};
  return out;
}

// `size` lets a caller stop early: size() - 1 gives the parent of the last member, and 0 the whole
// document.
ordered_json::json_pointer pointer_to(const JsonMemberPath& path, std::size_t size) {
  ordered_json::json_pointer pointer;
  for (std::size_t i = 0; i < size; ++i) pointer /= path[i];
  return pointer;
}

// Reads a text against the tree it must give, value by value as the scan meets them, so that the
// self-check of a large file builds no second tree. It answers only "equal": with no repeated
// member name and no value kept as written, the tree that read_host_json would build is the
// sequence of values the scan gives, members in order, numbers compared across their kinds as the
// trees compare them. Anything else (a difference, which a repeated name further on may undo, a
// kept value, a number outside a double's range, a scan fault) is left to the whole read.
class TreeMatcher final : public json::ScanHandler {
 public:
  static bool equal(std::string_view text, const ordered_json& expected) {
    // Blank text reads as an empty object by read_host_json's own rule, which a scan does not
    // know, so it is left to the whole read.
    if (only_white_space(text)) return false;
    TreeMatcher matcher(text, expected);
    const auto scanned =
        json::scan(text, json::ScanOptions{.max_depth = kHostJsonDepth, .keep_lone_surrogates = true}, matcher);
    // A false from any handler must keep the scan from ending as complete; the matcher keeps no
    // record of a mismatch itself.
    return scanned && *scanned == json::ScanEnd::kComplete;
  }

  bool null_value(json::Span) override {
    const ordered_json* want = next();
    return want != nullptr && want->is_null();
  }
  bool bool_value(json::Span, bool value) override {
    const ordered_json* want = next();
    return want != nullptr && want->is_boolean() && want->get<bool>() == value;
  }
  bool number_value(json::Span span, json::NumberForm form) override {
    const ordered_json* want = next();
    if (want == nullptr) return false;
    const std::string_view digits = text_of(span);
    const char* first = digits.data();
    const char* last = first + digits.size();
    // An integer is first read exactly, unsigned or signed by its sign. One past 64 bits, such as
    // 18446744073709551616, fails here and goes on to the double below.
    if (form.integral && !form.negative) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) return *want == ordered_json(value);
    } else if (form.integral) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) return *want == ordered_json(value);
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc{} || !std::isfinite(value)) return false;
    return *want == ordered_json(value);
  }
  bool string_value(json::Span, std::string_view decoded) override {
    const ordered_json* want = next();
    return want != nullptr && want->is_string() && want->get_ref<const std::string&>() == decoded;
  }
  // The text alone does not give the tree's form of a kept value, so false sends the check to the
  // whole read.
  bool kept_string(json::Span) override { return false; }
  bool begin_object(std::size_t) override { return open(ordered_json::value_t::object); }
  bool member_name(json::Span, std::string_view decoded, bool repeated) override {
    if (repeated) return false;
    Open& object = open_.back();
    // The members as the vector they are, read by position.
    const auto& members =
        static_cast<const ordered_json::object_t::Container&>(object.container->get_ref<const ordered_json::object_t&>());
    // Order counts: {"b":2,"a":1} does not match a tree holding a before b. The cast to the vector
    // is needed for an index by position, as the map's own operator[] takes a key.
    if (object.next == members.size() || members[object.next].first != decoded) return false;
    member_ = &members[object.next].second;
    ++object.next;
    return true;
  }
  bool end_object(json::Span) override { return close(); }
  bool begin_array(std::size_t) override { return open(ordered_json::value_t::array); }
  bool end_array(json::Span) override { return close(); }

 private:
  struct Open {
    // Borrowed from the expected tree, which must stay unchanged while the scan runs.
    const ordered_json* container;
    std::size_t next;  // the member or element the text gives next
  };

  TreeMatcher(std::string_view text, const ordered_json& expected) : text_(text), root_(&expected) {}

  std::string_view text_of(json::Span span) const { return text_.substr(span.begin, span.size()); }

  // The value the text gives now must equal this one (nothing: the text has one value too many).
  const ordered_json* next() {
    // Taking the pointer out and leaving null lets the root be matched once; exchange does the
    // same for a member's value.
    if (open_.empty()) return std::exchange(root_, nullptr);
    Open& parent = open_.back();
    if (parent.container->is_object()) return std::exchange(member_, nullptr);
    const auto& elements = parent.container->get_ref<const ordered_json::array_t&>();
    // The text has more elements than the tree.
    if (parent.next == elements.size()) return nullptr;
    return &elements[parent.next++];
  }
  bool open(ordered_json::value_t kind) {
    // next() must run before the push: it takes the container's own place in its parent, while
    // after the push it would look inside the container.
    const ordered_json* want = next();
    if (want == nullptr || want->type() != kind) return false;
    open_.push_back({want, 0});
    return true;
  }
  bool close() {
    // Catches the opposite case, a text that ends a container while the tree still has items:
    // {"a":1} against a tree with a and b stops at next 1, size 2.
    const bool all_given = open_.back().next == open_.back().container->size();
    open_.pop_back();
    return all_given;
  }

  std::string_view text_;
  const ordered_json* root_;
  // Set by member_name and taken by the value that follows it.
  const ordered_json* member_ = nullptr;
  std::vector<Open> open_;
};

JsonEditResult<std::string> checked(std::string edited, const ordered_json& expected, const JsonEditSeams& seams) {
  if (seams.before_check) seams.before_check(edited);
  if (TreeMatcher::equal(edited, expected)) return edited;
  // A failed match proves nothing yet, so the whole read decides. Text that does not parse or
  // gives another tree is dropped, and the caller gets the error in its place.
  auto reread = read_host_json(edited);
  if (!reread || *reread != expected) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kSelfCheck, "internal edit check failed"});
  }
  return edited;
}

// The document's tree, to become the expected one (a large file's tree is not copied). The places
// are let go of here, before the self-check reads the edited text and builds a second set of them.
ordered_json tree_letting_go_of_places(json::StrictDocument&& document) {
  // The local takes over the document and ends with this function. Values found in the document
  // earlier must not be used after this call, which is why each editor has its splice by then.
  json::StrictDocument owned = std::move(document);
  return std::move(owned).take_json();
}

std::string new_document(const ordered_json& document) { return document.dump(2) + "\n"; }

}  // namespace

// Uses the same depth, repeat and kept-value settings as the editors' read, so both give the same
// tree for the same text.
JsonEditResult<ordered_json> read_host_json(std::string_view text) {
  if (only_white_space(text)) return ordered_json::object();
  // The tree alone: the self-check reads whole host files of megabytes, and no edit follows.
  auto doc = json::read_strict(text, {.max_depth = kHostJsonDepth,
                                      .repeated = json::RepeatedMembers::kReport,
                                      .places = false,
                                      .keep_unreadable_values = true});
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  return std::move(*doc).take_json();
}

JsonEditResult<std::string> json_set_member(std::string_view text, const JsonMemberPath& path,
                                            const ordered_json& value, const JsonEditSeams& seams) {
  if (only_white_space(text)) {
    // There is no document to look in, so the refusal carries no place.
    if (auto refused = refuse_rewriting(value, nullptr)) return base::unexpected(std::move(*refused));
    ordered_json document = ordered_json::object();
    document[pointer_to(path, path.size())] = value;
    return checked(new_document(document), document, seams);
  }
  auto doc = read_keeping_repeats(text);
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  auto reached = walk(*doc, path);
  if (!reached) return base::unexpected(std::move(reached).error());
  // Comes before the refusal below, so setting a kept value to itself succeeds without writing it.
  // Numbers compare across kinds: setting 1 where the text has 1.0 leaves 1.0.
  if (reached->target && reached->target->json() == value) return std::string(text);
  if (auto refused = refuse_rewriting(value, &*doc)) return base::unexpected(std::move(*refused));
  const Splice splice = reached->target ? replace_value(*doc, reached->container, *reached->target, value)
                                        : insert_member(*doc, reached->container, path[reached->depth],
                                                        nest(path, reached->depth, value));
  ordered_json expected = tree_letting_go_of_places(std::move(*doc));
  // The tree is changed by its own route, not from the splice, so a mistake in the text edit shows
  // up as a difference.
  expected[pointer_to(path, path.size())] = value;
  return checked(apply_splice(text, splice), expected, seams);
}

JsonEditResult<std::string> json_remove_member(std::string_view text, const JsonMemberPath& path,
                                               const JsonEditSeams& seams) {
  if (only_white_space(text)) return std::string(text);
  auto doc = read_keeping_repeats(text);
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  auto reached = walk(*doc, path);
  if (!reached) return base::unexpected(std::move(reached).error());
  // Only an absent member gets here; a top level or a container on the path that is no object has
  // already failed in walk.
  if (!reached->target) return std::string(text);
  const Splice splice = remove_member_splice(reached->container, *reached->target);
  ordered_json expected = tree_letting_go_of_places(std::move(*doc));
  // The pointer stops at the parent, since erase needs the object and the name; for a path of one
  // name that parent is the document itself.
  expected[pointer_to(path, path.size() - 1)].erase(path.back());
  return checked(apply_splice(text, splice), expected, seams);
}

JsonEditResult<std::string> json_remove_element(std::string_view text, const JsonMemberPath& path, std::size_t index,
                                                const JsonEditSeams& seams) {
  auto doc = read_keeping_repeats(text);
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  auto array = find_array(*doc, path);
  if (!array) return base::unexpected(std::move(array).error());
  // Must come before the splice, which indexes the elements unchecked.
  if (index >= array->json().size()) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kShape, fmt::format("{}: no element {}", path.back(), index)});
  }
  const Splice splice = remove_item_splice(*array, index);
  ordered_json expected = tree_letting_go_of_places(std::move(*doc));
  expected[pointer_to(path, path.size())].erase(index);
  return checked(apply_splice(text, splice), expected, seams);
}

JsonEditResult<std::string> json_remove_element_at(std::string_view text, const JsonPath& path, std::size_t index,
                                                   const JsonEditSeams& seams) {
  auto doc = read_keeping_repeats(text);
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  auto array = find_array_at(*doc, path);
  if (!array) return base::unexpected(std::move(array).error());
  if (index >= array->json().size()) {
    return base::unexpected(JsonEditError{JsonEditError::Kind::kShape, fmt::format("{}: no element {}",
                                                                                   last_step_text(path), index)});
  }
  const Splice splice = remove_item_splice(*array, index);
  ordered_json expected = tree_letting_go_of_places(std::move(*doc));
  // Erasing by position moves the later elements down by one, as cutting the element from the text
  // does.
  expected[pointer_to(path)].erase(index);
  return checked(apply_splice(text, splice), expected, seams);
}

JsonEditResult<std::string> json_append_element(std::string_view text, const JsonMemberPath& path,
                                                const ordered_json& value, const JsonEditSeams& seams) {
  auto doc = read_keeping_repeats(text);
  if (!doc) return base::unexpected(parse_error(std::move(doc).error()));
  auto array = find_array(*doc, path);
  if (!array) return base::unexpected(std::move(array).error());
  // Checked after the array is found, so a wrong path is reported ahead of a value that cannot be
  // written.
  if (auto refused = refuse_rewriting(value, &*doc)) return base::unexpected(std::move(*refused));
  const Splice splice = append_element_splice(*doc, *array, value);
  ordered_json expected = tree_letting_go_of_places(std::move(*doc));
  expected[pointer_to(path, path.size())].push_back(value);
  return checked(apply_splice(text, splice), expected, seams);
}

}  // namespace tavrel::agent::host_adapters
