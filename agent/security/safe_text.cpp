/*
 * Renders received Markdown into framed, reduced text, and vets link destinations and file names.
 * markdown_to_safe_text decodes and cuts the input, render_events walks the cmark tree and writes
 * each node's reduced form, and the masks and the rewrite table then run over that output. Because
 * they run after rendering, they also reach link destinations, code and escaped HTML. The markers
 * go on last, so no rewrite can touch them.
 */
#include "agent/security/safe_text.hpp"

#include <cmark-gfm.h>

#include <memory>
#include <vector>

#include "agent/security/patterns.hpp"
#include "agent/security/unicode.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::security {

namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The view points into memory owned by the node, so it must be used before the tree is freed. A
// node without a literal gives an empty view.
std::string_view literal_of(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string_view{} : std::string_view(s);
}

void append_escaped_html(std::string& out, std::string_view html) {
  for (char c : html) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Paragraphs of a tight list item are not paragraph events of the Markdown model: they add no
// line feed of their own.
bool in_tight_item(cmark_node* paragraph) {
  // A tight "- a" renders as "- a" and one line feed, from the item's exit; in a loose list the
  // paragraph adds a second one.
  cmark_node* item = cmark_node_parent(paragraph);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With limit 4 and "abc" plus a two-byte character, n goes from 4 to 3 and the result
  // is "abc".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string render_events(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parse_document(input.data(), input.size(), CMARK_OPT_DEFAULT));
  if (!doc) return out;
  // The iterator refers to the tree's nodes; declared after `doc`, it is freed before it.
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc.get()));
  // One entry for each link or image now open, innermost last, since an image can sit inside a
  // link. An empty string marks a refused destination; is_allowed_link_url refuses an empty one,
  // so the two cases cannot be confused.
  std::vector<std::string> links;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const bool enter = ev == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        if (!enter && !in_tight_item(node)) out += '\n';
        break;
      case CMARK_NODE_HEADING:
        if (enter) {
          out.append(static_cast<std::size_t>(cmark_node_get_heading_level(node)), '#');
          out += ' ';
        } else {
          out += '\n';
        }
        break;
      case CMARK_NODE_BLOCK_QUOTE: out += enter ? "> " : "\n"; break;
      case CMARK_NODE_ITEM: out += enter ? "- " : "\n"; break;
      case CMARK_NODE_CODE_BLOCK: {
        // An indented block has no fence info and comes out under a bare fence. cmark ends a
        // non-empty literal with a line feed, so the closing fence starts its own line.
        int length = 0, offset = 0;
        char fence = 0;
        out += "```";
        if (cmark_node_get_fenced(node, &length, &offset, &fence) != 0) {
          const char* info = cmark_node_get_fence_info(node);
          if (info != nullptr) out += info;
        }
        out += '\n';
        out += literal_of(node);
        out += "```\n";
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE: append_escaped_html(out, literal_of(node)); break;
      case CMARK_NODE_TEXT: out += literal_of(node); break;
      case CMARK_NODE_CODE:
        out += '`';
        out += literal_of(node);
        out += '`';
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += '\n'; break;
      case CMARK_NODE_THEMATIC_BREAK: out += "---\n"; break;
      // Emphasis gets an enter and an exit event, so the same marker is written on both sides.
      // Leaf nodes such as text and code get only the enter event and are written once.
      case CMARK_NODE_EMPH: out += '*'; break;
      case CMARK_NODE_STRONG: out += "**"; break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        const bool image = cmark_node_get_type(node) == CMARK_NODE_IMAGE;
        if (enter) {
          const char* url = cmark_node_get_url(node);
          std::string_view destination = url == nullptr ? std::string_view{} : std::string_view(url);
          // The choice is made on entry because the opening text depends on it: a javascript: link
          // around "x" gives "[link blocked: x]", and its destination is never written.
          if (is_allowed_link_url(destination)) {
            out += image ? "![" : "[";
            links.emplace_back(destination);
          } else {
            out += image ? "![image blocked: " : "[link blocked: ";
            links.emplace_back();
          }
        } else {
          std::string destination;
          if (!links.empty()) {
            destination = std::move(links.back());
            links.pop_back();
          }
          if (destination.empty()) {
            out += ']';
          } else {
            out += "](";
            out += destination;
            out += ')';
          }
        }
        break;
      }
      default: break;  // document, list: nothing of their own
    }
  }
  return out;
}

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_allowed_link_url(std::string_view destination) {
  std::string_view trimmed = destination;
  while (!trimmed.empty() && is_trim_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_trim_space(trimmed.back())) trimmed.remove_suffix(1);
  // Sixteen bytes cover the longest prefix tested, "data:image/" with 11, so a long inline image
  // is not lower-cased as a whole.
  std::string lower(trimmed.substr(0, 16));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto starts = [&](std::string_view prefix) { return std::string_view(lower).substr(0, prefix.size()) == prefix; };
  if (starts("https://") || starts("http://")) return true;
  // The limit counts the untrimmed destination: 65536 bytes pass, 65537 do not. Web addresses have
  // no length limit here.
  return starts("data:image/") && destination.size() <= 65536;
}

std::string markdown_to_safe_text(std::string_view text) {
  // Decoding comes first because Pattern skips PCRE2's own UTF-8 check. The input limit therefore
  // counts decoded bytes, where a single bad byte has grown to three.
  std::string decoded = lossy_utf8(text);
  std::string rendered = render_events(cut_at_boundary(decoded, kSafeTextInputLimit));
  if (auto masked = hex_id_pattern().replaced(rendered, "[redacted-id]")) rendered = std::move(*masked);
  // This must run before the rewrite table, which would turn the host relay.example.com into
  // "[needs setup]", so that the relay pattern could miss the address and leave its path showing.
  if (auto masked = relay_url_pattern().replaced(rendered, "[hidden]")) rendered = std::move(*masked);
  std::string body = plain_language_rewrite(rendered);
  std::string out;
  out.reserve(kBeginMarker.size() + body.size() + kEndMarker.size() + 2);
  out += kBeginMarker;
  out += '\n';
  out += body;
  out += '\n';
  out += kEndMarker;
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto back = name.rfind('\\'); back != std::string_view::npos) name.remove_prefix(back + 1);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    // A length of 0 means no valid character starts here. One U+FFFD is written for each such
    // byte, so a broken sequence can give several, unlike in lossy_utf8.
    if (len == 0) {
      len = 1;
      cp = 0xFFFD;
      out += "\xEF\xBF\xBD";
    } else if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  return out.empty() ? std::string("file") : out;
}

}  // namespace tavrel::agent::security
