/*
 * Finds memories and tasks in messages by plain phrase search, with fixed confidences and no state
 * between calls. Each message is lower-cased once, and the phrase lists are searched in that copy.
 * The text after a hit goes through clean(), which uses chars_of() and trimmed() to work in whole
 * characters rather than bytes. Memory content is taken from the lowered copy, while a task title
 * is cut from the message as written, which is why original_offset() has to translate the
 * position.
 */
#include <unicode/uchar.h>

#include <array>
#include <string_view>

#include "agent/memory/llm.hpp"
#include "agent/security/unicode.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::memory {

namespace {

struct MemoryRule {
  std::string_view type;
  double confidence;
  std::vector<std::string_view> phrases;
};

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when several threads arrive together. The order of the rules is the order of a message's
// memories in the result.
const std::array<MemoryRule, 3>& memory_rules() {
  static const std::array<MemoryRule, 3> rules{{
      {"preference", 0.7, {"i like", "i love", "i prefer", "i enjoy", "my favorite"}},
      {"fact", 0.8, {"my birthday", "i live in", "i work at", "i'm from", "i am from", "my name is", "i was born"}},
      {"habit", 0.6, {"every morning", "i usually", "i always", "every day", "every week", "i tend to"}},
  }};
  return rules;
}

constexpr std::array<std::string_view, 6> kTaskTriggers{"remind me", "don't forget", "remember to",
                                                        "need to",   "todo",         "to-do"};
constexpr std::array<std::string_view, 8> kDuePhrases{"tomorrow", "next week",    "next month", "today",
                                                      "tonight",  "this weekend", "by friday",  "by monday"};
constexpr std::size_t kMaxCleanChars = 200;

struct Char {
  std::size_t offset;
  std::size_t length;
  std::uint32_t cp;
};

// Splits text into characters with their byte offsets. An undecodable byte becomes a one-byte
// U+FFFD entry, so the loop always advances and the entries cover the text without gaps.
std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    if (len == 0) {
      len = 1;
      cp = 0xFFFD;
    }
    out.push_back({static_cast<std::size_t>(p - begin), len, cp});
    p += len;
  }
  return out;
}

std::string trimmed(std::string_view text) {
  auto cs = chars_of(text);
  std::size_t a = 0, b = cs.size();
  while (a < b && security::is_unicode_space(cs[a].cp)) ++a;
  while (b > a && security::is_unicode_space(cs[b - 1].cp)) --b;
  // Covers empty and all-space text, for which there is no last character to measure from.
  if (a == b) return {};
  return std::string(text.substr(cs[a].offset, cs[b - 1].offset + cs[b - 1].length - cs[a].offset));
}

// The tail after a phrase, cut down to the statement it starts.
std::string clean(std::string_view cut) {
  std::string text = trimmed(cut);
  auto cs = chars_of(text);
  // Skips everything before the first letter or digit, so ": buy milk. Thanks" becomes "buy milk".
  // With no letter or digit at all the result is empty, and the callers then store nothing.
  std::size_t i = 0;
  while (i < cs.size() && u_isalnum(static_cast<UChar32>(cs[i].cp)) == 0) ++i;
  std::size_t start = i < cs.size() ? cs[i].offset : text.size();
  std::string_view rest = std::string_view(text).substr(start);
  if (auto stop = rest.find_first_of(".!?\n"); stop != std::string_view::npos) rest = rest.substr(0, stop);
  std::string out = trimmed(rest);
  auto kept = chars_of(out);
  // The limit counts characters, not bytes. The offset of character 200 is the byte length of the
  // first 200, so the cut never splits a sequence.
  if (kept.size() > kMaxCleanChars) out.resize(kept[kMaxCleanChars].offset);
  return out;
}

// The byte offset in `original` that corresponds to `lowered_offset` in its lower-cased form: the
// lower-casing is applied character by character until the lowered length reaches the offset, so
// letters whose lower case has another byte length keep the cut in the right place.
std::size_t original_offset(std::string_view original, std::size_t lowered_offset) {
  std::size_t lowered = 0;
  for (const auto& c : chars_of(original)) {
    // If a two-byte letter lowers to three bytes and seven ASCII letters follow, lowered offset 10
    // gives original offset 9.
    if (lowered >= lowered_offset) return c.offset;
    lowered += security::full_lower(original.substr(c.offset, c.length)).size();
  }
  return original.size();
}

}  // namespace

LlmExtraction MockLlmClient::extract_now(const std::vector<LlmMessage>& messages) {
  LlmExtraction out;
  for (const auto& message : messages) {
    const std::string lowered = security::full_lower(message.content);
    for (const auto& rule : memory_rules()) {
      // The first phrase in list order that occurs wins, wherever it stands in the text, and ends
      // the rule even if nothing usable follows it. A message therefore yields at most one memory
      // per rule.
      for (auto phrase : rule.phrases) {
        auto at = lowered.find(phrase);
        if (at == std::string::npos) continue;
        std::string content = clean(std::string_view(lowered).substr(at + phrase.size()));
        if (!content.empty()) out.memories.push_back({std::string(rule.type), std::move(content), rule.confidence});
        break;
      }
    }
    for (auto trigger : kTaskTriggers) {
      auto at = lowered.find(trigger);
      if (at == std::string::npos) continue;
      std::size_t cut = original_offset(message.content, at + trigger.size());
      std::string title = clean(std::string_view(message.content).substr(cut));
      if (!title.empty()) {
        ExtractedTask task{std::move(title), std::nullopt, std::nullopt, 0.7};
        // Searches the whole message, also before the trigger, and list order decides: "today or
        // tomorrow" gives "tomorrow".
        for (auto due : kDuePhrases) {
          if (lowered.find(due) != std::string::npos) {
            task.due = std::string(due);
            break;
          }
        }
        // Urgent words win over "important"; with neither, the priority stays empty.
        if (lowered.find("urgent") != std::string::npos || lowered.find("asap") != std::string::npos) {
          task.priority = "urgent";
        } else if (lowered.find("important") != std::string::npos) {
          task.priority = "high";
        }
        out.tasks.push_back(std::move(task));
      }
      break;
    }
  }
  return out;
}

boost::asio::awaitable<Result<LlmExtraction>> MockLlmClient::extract(const std::vector<LlmMessage>& messages) {
  co_return extract_now(messages);
}

}  // namespace tavrel::agent::memory
