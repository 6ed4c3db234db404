/*
 * Decides whether a lower-cased message is too vague to act on and, if so, which clarifying
 * question fits it. Each rule of a constant table holds groups of English and Chinese terms;
 * match_disambiguation walks the rules in order and tests their groups through any_term and
 * contains_term. The result points into that table, so it stays valid for the life of the program
 * and the caller must not free it.
 */
#include "agent/mcp/disambiguation/disambiguation.hpp"

#include <algorithm>

namespace tavrel::agent::mcp {

namespace {

using Terms = std::span<const std::string_view>;

constexpr std::string_view kProduct[] = {"tavrel"};

// Inflected forms are listed separately because an ASCII term has to stand as a whole word:
// "memory" is not found in "memories".
constexpr std::string_view kMemoryNouns[] = {"memory", "记忆", "memories"};
constexpr std::string_view kMemoryVerbs[] = {"delete", "clear", "wipe",  "forget", "erase", "remove",
                                             "drop",   "purge", "删除",  "清空",   "清除",  "抹除",
                                             "忘掉",   "忘记",  "去掉",  "移除"};
constexpr Terms kMemoryGroups[] = {kProduct, kMemoryNouns, kMemoryVerbs};

constexpr std::string_view kResetVerbs[] = {"reset",       "factory reset", "wipe",     "start over", "fresh start",
                                            "from scratch", "重置",         "重新开始", "从头开始",   "恢复出厂"};
// Two groups only, so the product name and one reset word are enough to match.
constexpr Terms kResetGroups[] = {kProduct, kResetVerbs};

constexpr std::string_view kInventoryNouns[] = {"files", "file", "data",   "stored", "location", "directory",
                                                "folder", "path", "文件",   "数据",   "目录",     "文件夹",
                                                "存在哪", "存放", "在哪"};
constexpr std::string_view kInventoryVerbs[] = {"where", "show", "list", "find", "locate", "列出", "显示", "查看"};
constexpr Terms kInventoryGroups[] = {kProduct, kInventoryNouns, kInventoryVerbs};

// Order decides between overlapping rules: "wipe tavrel memory" satisfies both the memory and the
// reset rule and gets the memory question. The letters (a), (b), (c) in a prompt correspond to
// positions in option_tools and option_args, so all three have to be reordered together.
constexpr DisambiguationRule kDisambiguationRules[] = {
    {kMemoryGroups,
     "memory_scope_ambiguous",
     "When you say \"delete memory about Tavrel,\" which one do you mean? (a) Clear what your AI assistant remembers "
     "about you in this chat \u2014 that's a host-side setting, not something Tavrel controls. (b) Remove a specific "
     "friend from your Tavrel contacts. (c) Remove Tavrel from this device entirely.",
     {std::nullopt, "tavrel_contact_delete", "tavrel_setup_uninstall"},
     {std::nullopt, std::nullopt, std::nullopt}},
    {kResetGroups,
     "reset_scope_ambiguous",
     "What would you like to reset? (a) Remove all your local Tavrel data and start fresh. (b) Just reconnect to the "
     "Tavrel network. (c) Re-pair with a friend by generating a new invite link.",
     {"tavrel_setup_uninstall", "tavrel_status", "tavrel_pairing_invite_link_create"},
     {R"({"mode":"purge"})", std::nullopt, std::nullopt}},
    {kInventoryGroups,
     "inventory_scope_ambiguous",
     "Which inventory would you like? (a) Files that would be removed if you uninstall Tavrel. (b) Your Tavrel "
     "contacts. (c) Recent Tavrel messages. I cannot list your AI assistant's working-directory files; that's a "
     "host-side thing.",
     {"tavrel_setup_uninstall_diagnostic", "tavrel_contact_list", "tavrel_message_history"},
     {std::nullopt, std::nullopt, std::nullopt}},
};

// Without the cast, a UTF-8 byte of a Chinese term would be negative where char is signed and
// would pass as ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  // Every occurrence is tried, overlapping ones included: "aa" in "aaa b aa" is found at its last.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    // The edge tests come first, so neither index leaves the text. In "my tavrels" the word is
    // found at 3 with end 9, and the "s" there rejects it.
    const bool bounded_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool bounded_after = end == text.size() || !is_ascii_alnum(text[end]);
    if (bounded_before && bounded_after) return true;
  }
  return false;
}

bool any_term(std::string_view lowered, Terms terms) {
  return std::any_of(terms.begin(), terms.end(), [&](std::string_view t) { return contains_term(lowered, t); });
}

}  // namespace

std::span<const DisambiguationRule> disambiguation_rules() { return kDisambiguationRules; }

bool contains_term(std::string_view lowered, std::string_view term) {
  if (is_ascii(term)) return contains_whole_word(lowered, term);
  return lowered.find(term) != std::string_view::npos;
}

const DisambiguationRule* match_disambiguation(std::string_view lowered) {
  for (const auto& rule : kDisambiguationRules) {
    // "where are my tavrel files" fails the memory rule for lack of a memory noun and the reset
    // rule for lack of a reset word, then matches the third through "files" and "where". A rule
    // without groups would match every message, a group without terms none.
    const bool all_groups = std::all_of(rule.term_groups.begin(), rule.term_groups.end(),
                                        [&](Terms group) { return any_term(lowered, group); });
    if (all_groups) return &rule;
  }
  return nullptr;
}

}  // namespace tavrel::agent::mcp
