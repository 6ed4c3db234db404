#define PCRE2_CODE_UNIT_WIDTH 8
#include "agent/security/pattern.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace tavrel::agent::security {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Impl() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// One match attempt; the subject was checked as UTF-8 by the caller's decoding, so the engine's
// own check is skipped (it would otherwise rescan the whole subject on every call).
std::optional<std::pair<std::size_t, std::size_t>> match_once(const pcre2_code* code, bool jit, pcre2_match_data* md,
                                                              std::string_view subject, std::size_t offset) {
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = jit ? pcre2_jit_match(code, s, subject.size(), offset, PCRE2_NO_UTF_CHECK, md, nullptr)
               : pcre2_match(code, s, subject.size(), offset, PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a resource limit: treated as no match
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  return std::pair<std::size_t, std::size_t>{ov[0], ov[1]};
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

Pattern::Pattern(std::string_view source) : source_(source), impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &error_offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern does not compile at %zu: %s\n", static_cast<std::size_t>(error_offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

Pattern::~Pattern() = default;

std::optional<std::pair<std::size_t, std::size_t>> Pattern::find(std::string_view subject, std::size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  MatchData md(impl_->code);
  return match_once(impl_->code, impl_->jit, md.data, subject, offset);
}

std::optional<std::string> Pattern::replaced(std::string_view subject, std::string_view replacement) const {
  MatchData md(impl_->code);
  auto first = match_once(impl_->code, impl_->jit, md.data, subject, 0);
  if (!first) return std::nullopt;
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  std::optional<std::pair<std::size_t, std::size_t>> m = first;
  while (m) {
    auto [begin, end] = *m;
    out.append(subject.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    std::size_t next = end;
    if (end == begin) {
      // An empty match: keep the next character and search after it, so the scan always advances.
      if (next >= subject.size()) break;
      std::size_t len = sequence_length(static_cast<unsigned char>(subject[next]));
      out.append(subject.substr(next, len));
      next += len;
      copied = next;
    }
    if (next > subject.size()) break;
    m = match_once(impl_->code, impl_->jit, md.data, subject, next);
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace tavrel::agent::security
