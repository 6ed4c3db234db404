/*
 * Renders a configuration change as a whole-file line diff. Both texts are cut into lines that
 * keep their terminators, so a changed line ending shows as a changed line.
 */
#include "zizaru/installers/config_diff.hpp"

#include <dtl/dtl.hpp>

namespace tavrel::zizaru::installers {
namespace {

// Adds a line feed after an unterminated line or one ending in a lone "\r", so the next marker
// starts its own line.
void append_marked(std::string& out, char marker, const std::string& line) {
  out += marker;
  out += line;
  if (line.empty() || line.back() != '\n') out += '\n';
}

}  // namespace

std::vector<std::string> split_config_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "a\r\nb" the "\r" is followed by "\n" and does not match, so the cut falls after the "\n"
    // and gives "a\r\n" and "b".
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      lines.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string render_config_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
  std::string out = "--- " + std::string(label) + "\n+++ (proposed)\n";
  const auto old_lines = split_config_lines(old_text);
  const auto new_lines = split_config_lines(new_text);
  dtl::Diff<std::string, std::vector<std::string>> diff(old_lines, new_lines);
  diff.compose();
  // The pointers refer to strings inside `sequence`, which must outlive the last flush.
  std::vector<const std::string*> added;  // the "+" lines of the current changed run
  const auto flush_added = [&] {
    for (const auto* line : added) append_marked(out, '+', *line);
    added.clear();
  };
  const auto ses = diff.getSes();
  const auto sequence = ses.getSequence();
  for (const auto& [line, info] : sequence) {
    if (info.type == dtl::SES_COMMON) {
      flush_added();
      append_marked(out, ' ', line);
    } else if (info.type == dtl::SES_DELETE) {
      // Deletions are written at once while additions wait for the next common line or the end:
      // -a, +x, -b comes out as -a, -b, +x.
      append_marked(out, '-', line);
    } else {
      added.push_back(&line);
    }
  }
  flush_added();
  return out;
}

}  // namespace tavrel::zizaru::installers
