#pragma once
// Pattern: one PCRE2 regular expression compiled with Unicode classes (UTF | UCP) and JIT.
//
// Compiled once, then shared read-only: find() and replace_all() are safe from any thread, each
// call using its own match data. Subjects must be valid UTF-8 (the callers decode lossily first).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::agent::security {

class Pattern {
 public:
  // Compiles `source`; a pattern that does not compile is a programming error and aborts.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match at or after byte `offset`: [begin, end) byte offsets.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject, std::size_t offset = 0) const;
  // Every non-overlapping match, left to right, replaced by `replacement` inserted literally; none
  // when nothing matched, so callers allocate only for a text that changes.
  std::optional<std::string> replaced(std::string_view subject, std::string_view replacement) const;
  // As replaced(), with the subject itself when nothing matched.
  std::string replace_all(std::string_view subject, std::string_view replacement) const {
    auto r = replaced(subject, replacement);
    return r ? std::move(*r) : std::string(subject);
  }
  // Whether the pattern matches anywhere.
  bool matches(std::string_view subject) const { return find(subject).has_value(); }

  std::string_view source() const { return source_; }

 private:
  struct Impl;
  std::string source_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::agent::security
