/*
 * Edits a TOML document as lines of text and uses parsed trees to locate the lines and to verify
 * the outcome. Install and uninstall follow one path: parse the text, lay out its lines and
 * headers, mark lines for removal in a plan, join what is kept, and let `checked` parse the new
 * text and compare it with an expected tree. `removed` and `replacement` are indexed by line
 * number, so both must have as many entries as the layout has lines. Planning reads the document,
 * so it must finish before the document is moved into the expected tree.
 */
#include "agent/host_adapters/toml_edit.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace tavrel::agent::host_adapters {
namespace {

constexpr std::string_view kServerName = "tavrel";

// The text cut into lines, each with its "\n" (the last may have none); views of the text.
std::vector<std::string_view> toml_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    // Keeping the newline in the piece lets the pieces join back to the exact text; "a\nb\n" gives
    // two lines and no empty third one.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view trimmed_start(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

bool blank_line(std::string_view line) {
  const auto rest = trimmed_start(line);
  return rest.empty() || rest == "\n" || rest == "\r\n";
}

bool comment_line(std::string_view line) { return trimmed_start(line).starts_with('#'); }

struct TomlHeader {
  std::size_t line = 0;  // 0-based
  bool array = false;
  std::vector<std::string> path;
};

// The keys of a header line, quotes taken off and white space dropped.
std::optional<TomlHeader> parse_header_line(std::string_view line, std::size_t index) {
  // A line that does not open with a bracket is no header. This drops table positions that lie on
  // a key line, as a dotted key can produce.
  std::string_view rest = trimmed_start(line);
  if (!rest.starts_with('[')) return std::nullopt;
  TomlHeader header{index, rest.starts_with("[["), {}};
  std::size_t at = header.array ? 2 : 1;
  const auto skip_blanks = [&] {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  };
  for (;;) {
    skip_blanks();
    if (at >= rest.size()) return std::nullopt;
    std::string key;
    // Quoted keys may hold dots, so the path cannot be split on them: [mcp_servers."a.b"] gives
    // two keys, the second being a.b.
    if (rest[at] == '"' || rest[at] == '\'') {
      const char quote = rest[at++];
      while (at < rest.size() && rest[at] != quote) {
        // The backslash is dropped and the character after it taken as it stands, so an escaped
        // quote does not end the key.
        if (quote == '"' && rest[at] == '\\' && at + 1 < rest.size()) ++at;
        key += rest[at++];
      }
      ++at;
    } else {
      while (at < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[at])) || rest[at] == '_' || rest[at] == '-')) {
        key += rest[at++];
      }
    }
    header.path.push_back(std::move(key));
    skip_blanks();
    if (at < rest.size() && rest[at] == '.') {
      ++at;
      continue;
    }
    return header;
  }
}

void collect_header_lines(const toml::table& table, std::set<std::size_t>& lines) {
  for (auto&& [key, node] : table) {
    if (const auto* sub = node.as_table(); sub != nullptr && !sub->is_inline()) {
      if (sub->source().begin.line > 0) lines.insert(sub->source().begin.line - 1);
      collect_header_lines(*sub, lines);
    } else if (const auto* array = node.as_array(); array != nullptr && array->is_array_of_tables()) {
      for (auto&& element : *array) {
        const auto* row = element.as_table();
        // An array of inline tables, such as a = [{x = 1}], also counts as an array of tables, but
        // its rows have no header line.
        if (row == nullptr || row->is_inline()) continue;
        if (row->source().begin.line > 0) lines.insert(row->source().begin.line - 1);
        collect_header_lines(*row, lines);
      }
    }
  }
}

// The document's line structure: its lines (views of the text, which outlives it) and its table
// headers in order.
struct TomlLayout {
  std::vector<std::string_view> lines;
  std::vector<TomlHeader> headers;
  std::string newline = "\n";
};

TomlLayout layout_of(std::string_view text, const toml::table& document) {
  TomlLayout layout{toml_lines(text), {}, "\n"};
  // The first line alone sets the ending for added lines; kept lines that have an ending retain
  // their own.
  if (!layout.lines.empty() && layout.lines.front().ends_with("\r\n")) layout.newline = "\r\n";
  std::set<std::size_t> header_lines;
  collect_header_lines(document, header_lines);
  for (const auto index : header_lines) {
    if (index >= layout.lines.size()) continue;
    if (auto header = parse_header_line(layout.lines[index], index)) layout.headers.push_back(std::move(*header));
  }
  return layout;
}

// Matches on the first two names, so [mcp_servers.tavrel] and [mcp_servers.tavrel.env] both belong
// to the block and [mcp_servers.other] does not.
bool in_tavrel_block(const TomlHeader& header) {
  return !header.array && header.path.size() >= 2 && header.path[0] == "mcp_servers" && header.path[1] == kServerName;
}

bool is_bare_servers_header(const TomlHeader& header) {
  return !header.array && header.path.size() == 1 && header.path[0] == "mcp_servers";
}

// Lines [begin, end) of one header's section.
struct LineRange {
  std::size_t begin;
  std::size_t end;
};

std::size_t section_end(const TomlLayout& layout, std::size_t header_index) {
  return header_index + 1 < layout.headers.size() ? layout.headers[header_index + 1].line : layout.lines.size();
}

// Without the trailing blank and comment lines, which describe what follows.
std::size_t last_content_end(const TomlLayout& layout, std::size_t begin, std::size_t end) {
  while (end > begin + 1 && (blank_line(layout.lines[end - 1]) || comment_line(layout.lines[end - 1]))) --end;
  return end;
}

// A Tavrel section with at most one blank line directly above its header.
LineRange tavrel_section(const TomlLayout& layout, std::size_t header_index) {
  const std::size_t header_line = layout.headers[header_index].line;
  const std::size_t end = last_content_end(layout, header_line, section_end(layout, header_index));
  // The blank line above goes with the section, so a removal leaves no doubled gap. On install,
  // join_kept puts a blank line before the block again if the line kept before it is not blank.
  const bool blank_above = header_line > 0 && blank_line(layout.lines[header_line - 1]);
  return {blank_above ? header_line - 1 : header_line, end};
}

// Marks the lines of a value that starts inside `section`. A table that is not inline is entered
// child by child, because dotted keys such as tavrel.command spread it over separate lines;
// children under a header of their own lie outside the section and are left to the header case in
// tavrel_lines.
void mark_value_lines(const toml::node& node, LineRange section, std::vector<bool>& removed) {
  if (const auto* table = node.as_table(); table != nullptr && !table->is_inline()) {
    for (auto&& [key, child] : *table) mark_value_lines(child, section, removed);
    return;
  }
  const auto& source = node.source();
  if (source.begin.line == 0) return;
  const std::size_t first = source.begin.line - 1;
  const std::size_t last = std::max<std::size_t>(source.end.line, source.begin.line) - 1;
  if (first < section.begin || first >= section.end) return;
  for (std::size_t line = first; line <= last && line < removed.size(); ++line) removed[line] = true;
}

// Lines to remove for the Tavrel entry, and where the first removed section began.
struct TavrelLines {
  std::vector<bool> removed;
  std::optional<std::size_t> first_section;
};

// The entry can be written under its own headers, where whole sections go, or as keys inside
// [mcp_servers], where just the lines of its values go. Headers come in file order, so
// `first_section` is the topmost one; the key form leaves it unset.
TavrelLines tavrel_lines(const TomlLayout& layout, const toml::table& document) {
  TavrelLines out{std::vector<bool>(layout.lines.size(), false), std::nullopt};
  for (std::size_t i = 0; i < layout.headers.size(); ++i) {
    const auto& header = layout.headers[i];
    if (in_tavrel_block(header)) {
      const LineRange range = tavrel_section(layout, i);
      if (!out.first_section) out.first_section = range.begin;
      for (std::size_t line = range.begin; line < range.end; ++line) out.removed[line] = true;
    } else if (is_bare_servers_header(header)) {
      const auto* servers = document["mcp_servers"].as_table();
      const toml::node* server = servers != nullptr ? servers->get(kServerName) : nullptr;
      if (server != nullptr) mark_value_lines(*server, {header.line + 1, section_end(layout, i)}, out.removed);
    }
  }
  return out;
}

// Drops the [mcp_servers] header lines whose sections keep no key line; a trailing comment of the
// header stays as a comment line.
void drop_empty_servers_headers(const TomlLayout& layout, TavrelLines& plan, std::vector<std::string>& replacement) {
  // Relies on the marks tavrel_lines has made: a header whose single key was the removed entry
  // counts as empty just because that line is already marked.
  for (std::size_t i = 0; i < layout.headers.size(); ++i) {
    if (!is_bare_servers_header(layout.headers[i])) continue;
    bool has_key = false;
    for (std::size_t line = layout.headers[i].line + 1; line < section_end(layout, i); ++line) {
      if (!plan.removed[line] && !blank_line(layout.lines[line]) && !comment_line(layout.lines[line])) has_key = true;
    }
    if (has_key) continue;
    const std::size_t line = layout.headers[i].line;
    plan.removed[line] = true;
    const std::string_view text = layout.lines[line];
    const std::size_t close = text.find(']');
    // The search for the comment starts at the closing bracket. "[mcp_servers] # mine" leaves "#
    // mine" with its line ending; an empty replacement means the line vanishes.
    const std::size_t hash = close == std::string_view::npos ? std::string_view::npos : text.find('#', close);
    replacement[line] = hash == std::string_view::npos ? std::string() : std::string(text.substr(hash));
  }
}

// An empty name, or one with a character outside letters, digits, _ and -, needs quotes. API_KEY
// stays bare, while a.b is quoted, as it would otherwise read as two nested keys.
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_basic_string(key);
}

// Must say the same as entry_table, the fixed args included, or the check rejects the edit. An
// empty `env` is treated like an absent one.
std::vector<std::string> render_block(const TomlServerEntry& entry, const std::string& newline) {
  std::vector<std::string> block = {"[mcp_servers.tavrel]" + newline,
                                    "command = " + toml_basic_string(entry.command) + newline,
                                    "args = [\"mcp-server\"]" + newline};
  if (entry.env && !entry.env->empty()) {
    block.push_back(newline);
    block.push_back("[mcp_servers.tavrel.env]" + newline);
    for (const auto& [name, value] : *entry.env) block.push_back(toml_key(name) + " = " + toml_basic_string(value) + newline);
  }
  return block;
}

// Where the new block goes when no old section gave its place.
std::size_t insertion_line(const TomlLayout& layout, const std::vector<bool>& removed) {
  // Each surviving section below mcp_servers overwrites the place found before it, so the last one
  // in the file wins. Sections whose header is marked removed do not count.
  std::optional<std::size_t> after_servers;
  for (std::size_t i = 0; i < layout.headers.size(); ++i) {
    const auto& header = layout.headers[i];
    if (header.path.size() < 2 || header.path[0] != "mcp_servers" || removed[header.line]) continue;
    after_servers = last_content_end(layout, header.line, section_end(layout, i));
  }
  if (after_servers) return *after_servers;
  // Lines marked removed are passed over like blank ones, so the block follows the last unmarked
  // line with content, comments included. With no such line the result is 0, the top of the text.
  std::size_t end = layout.lines.size();
  while (end > 0 && (removed[end - 1] || blank_line(layout.lines[end - 1]))) --end;
  return end;
}

// The kept lines in order, with the block at `insert_at` (after a blank line unless one is there
// already). Only the text's last line can lack its newline: it gets one.
std::string join_kept(const TomlLayout& layout, const std::vector<bool>& removed,
                      const std::vector<std::string>& replacement, std::optional<std::size_t> insert_at,
                      const std::vector<std::string>& block) {
  std::string out;
  // The two extra newlines cover the blank line before the block and the ending a last line may
  // lack. A replacement is part of the line it stands for, so the sum is an upper bound.
  std::size_t size = 2 * layout.newline.size();
  for (const std::string_view line : layout.lines) size += line.size();
  for (const auto& line : block) size += line.size();
  out.reserve(size);
  std::optional<std::size_t> previous;  // where the last kept line starts in `out`
  const auto put = [&](std::string_view line) {
    previous = out.size();
    out += line;
    if (!line.ends_with('\n')) out += layout.newline;
  };
  // Runs one step past the last line so that an `insert_at` equal to the line count still places
  // the block. The block goes before line `insert_at`, whether or not that line is kept.
  for (std::size_t line = 0; line <= layout.lines.size(); ++line) {
    if (insert_at && line == *insert_at) {
      // With nothing written yet there is no `previous`, and a block at the very top gets no blank
      // line above it.
      if (previous && !blank_line(std::string_view(out).substr(*previous))) out += layout.newline;
      for (const auto& block_line : block) out += block_line;
    }
    if (line == layout.lines.size()) break;
    if (!removed[line]) {
      put(layout.lines[line]);
    } else if (!replacement[line].empty()) {
      put(replacement[line]);
    }
  }
  return out;
}

// Turns the reader's exception into an error value, so neither the first parse nor the reread in
// `checked` throws a parse error at the caller.
TomlEditResult<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return base::unexpected(TomlEditError{
        TomlEditError::Kind::kParse, fmt::format("{} at line {} column {}", error.description(),
                                                 error.source().begin.line, error.source().begin.column)});
  }
}

// Both edits return changed text through this gate alone. The seam runs first, so that whatever it
// alters is still checked. Tables compare by their keys and values, so a lost comment or a changed
// layout would not be noticed here.
TomlEditResult<std::string> checked(std::string edited, const toml::table& expected, const TomlEditSeams& seams) {
  if (seams.before_check) seams.before_check(edited);
  auto reread = parse_toml(edited);
  if (!reread || *reread != expected) {
    return base::unexpected(TomlEditError{TomlEditError::Kind::kSelfCheck, "internal edit check failed"});
  }
  return edited;
}

// The tree that render_block's text must parse to. An empty `env` is left out here too, since an
// empty table would differ from text that has no such section.
toml::table entry_table(const TomlServerEntry& entry) {
  toml::table table{{"command", entry.command}, {"args", toml::array{"mcp-server"}}};
  if (entry.env && !entry.env->empty()) {
    toml::table env;
    for (const auto& [name, value] : *entry.env) env.insert_or_assign(name, value);
    table.insert_or_assign("env", std::move(env));
  }
  return table;
}

// A missing "mcp_servers" is no obstacle and gives false. An inline table is one, because TOML
// does not let a later [mcp_servers.tavrel] header extend it.
bool servers_not_a_table(const toml::table& document) {
  const auto* node = document.get("mcp_servers");
  return node != nullptr && (!node->is_table() || node->as_table()->is_inline());
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

TomlEditResult<std::string> toml_install_server(std::string_view text, const TomlServerEntry& entry,
                                                const TomlEditSeams& seams) {
  auto document = parse_toml(text);
  if (!document) return base::unexpected(std::move(document).error());
  if (servers_not_a_table(*document)) {
    return base::unexpected(TomlEditError{TomlEditError::Kind::kNotTable, "mcp_servers: expected a TOML table"});
  }
  const TomlLayout layout = layout_of(text, *document);
  TavrelLines plan = tavrel_lines(layout, *document);
  std::vector<std::string> replacement(layout.lines.size());
  drop_empty_servers_headers(layout, plan, replacement);
  // Has to come after both marking steps, since insertion_line reads their marks. Empty text has
  // no lines, gives 0, and the output is just the block.
  const std::size_t insert_at = plan.first_section ? *plan.first_section : insertion_line(layout, plan.removed);
  std::string edited = join_kept(layout, plan.removed, replacement, insert_at, render_block(entry, layout.newline));

  // The layout and the plan hold what they need of the document: it becomes the expected tree.
  toml::table expected = std::move(*document);
  if (!expected.contains("mcp_servers")) expected.insert("mcp_servers", toml::table{});
  // Replaces the old entry whole instead of merging: keys that `entry` does not carry leave the
  // expected tree just as their lines leave the text.
  expected["mcp_servers"].as_table()->insert_or_assign(kServerName, entry_table(entry));
  return checked(std::move(edited), expected, seams);
}

TomlEditResult<std::string> toml_uninstall_server(std::string_view text, const TomlEditSeams& seams) {
  auto document = parse_toml(text);
  if (!document) return base::unexpected(std::move(document).error());
  if (servers_not_a_table(*document)) return std::string(text);
  auto* servers = (*document)["mcp_servers"].as_table();
  if (servers == nullptr || !servers->contains(kServerName)) return std::string(text);
  const TomlLayout layout = layout_of(text, *document);
  TavrelLines plan = tavrel_lines(layout, *document);
  toml::table expected = std::move(*document);
  auto* expected_servers = expected["mcp_servers"].as_table();
  expected_servers->erase(kServerName);
  std::vector<std::string> replacement(layout.lines.size());
  // The bare header goes only when no server is left in the tree. If [mcp_servers.other] remains,
  // a [mcp_servers] line without keys stays, unlike on install.
  if (expected_servers->empty()) {
    expected.erase("mcp_servers");
    drop_empty_servers_headers(layout, plan, replacement);
  }
  std::string edited = join_kept(layout, plan.removed, replacement, std::nullopt, {});
  return checked(std::move(edited), expected, seams);
}

}  // namespace tavrel::agent::host_adapters
