/*
 * Turns a contact's name fields into the text a host shows, and numbers equal names within a list.
 * contact_display_name picks the name and both list functions call it for each record, so they
 * agree on the base name. The byte helpers let it shorten UTF-8 text without splitting a valid
 * character. No state is kept between calls.
 */
#include "agent/services/contact_names.hpp"

#include "base/utf8.hpp"

namespace tavrel::agent {

namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Byte offset after the first `count` characters (invalid bytes count as one character each).
std::size_t after_characters(const std::string& text, std::size_t count) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* at = p;
  for (std::size_t n = 0; n < count && at < end; ++n) {
    std::uint32_t cp = 0;
    const std::size_t len = base::utf8_sequence_length(at, end, cp);
    // An invalid sequence has length 0 and still advances one byte, so the loop ends.
    at += len == 0 ? 1 : len;
  }
  return static_cast<std::size_t>(at - p);
}

bool is_char_boundary(const std::string& text, std::size_t at) {
  // Continuation bytes have the form 10xxxxxx. The size test comes first, which keeps the index in
  // range.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
}

}  // namespace

std::string contact_display_name(const ContactNameFields& c) {
  if (present(c.alias)) return *c.alias;
  if (present(c.display_name)) return *c.display_name;
  if (present(c.intro_text)) return c.intro_text->substr(0, after_characters(*c.intro_text, 20));
  if (!c.tavrel_id_short) return "Unknown";
  const std::string& id = *c.tavrel_id_short;
  // The second group may be short: "abcdef" ends it at 6 and gives "TR-abcd-ef".
  const std::size_t second_end = std::min<std::size_t>(id.size(), 8);
  if (id.size() < 4 || !is_char_boundary(id, 4) || !is_char_boundary(id, second_end)) return "TR-" + id;
  return "TR-" + id.substr(0, 4) + "-" + id.substr(4, second_end - 4);
}

std::map<std::string, std::string> contact_display_names(std::span<const ContactNameFields> contacts) {
  std::map<std::string, std::string> names;
  for (const auto& c : contacts) names.insert_or_assign(c.contact_id, contact_display_name(c));
  return names;
}

std::map<std::string, std::string> disambiguated_contact_names(std::span<const ContactNameFields> contacts) {
  std::map<std::string, std::size_t> counts;
  std::map<std::string, std::string> labels;
  for (const auto& c : contacts) {
    std::string name = contact_display_name(c);
    const std::size_t n = ++counts[name];
    labels.insert_or_assign(c.contact_id, n == 1 ? name : name + " #" + std::to_string(n));
  }
  for (const auto& c : contacts) {
    const std::string name = contact_display_name(c);
    auto label = labels.find(c.contact_id);
    // The first of two "Ann" records was labelled bare, before the second was seen; it becomes
    // "Ann #1" here.
    if (counts[name] >= 2 && label->second == name) label->second = name + " #1";
  }
  return labels;
}

}  // namespace tavrel::agent
