#pragma once
// The English and Chinese text catalogue. Texts may hold named placeholders in braces ("{name}",
// "{count}", ...), which the catalogue stores and never fills. The one text read at run time is the
// unsupported-content text that message views show in place of the preview of a message this
// version cannot read; it carries both languages at once, so no locale is chosen for it.
//
// Loading parses the embedded documents each time; the unsupported-content text is built once per
// process, on first use. Everything here is safe from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrel::agent::i18n {

inline constexpr std::size_t kEnglish = 0;
inline constexpr std::size_t kChinese = 1;

using Catalogue = std::unordered_map<std::string, std::string>;

// One map from key to text per language, indexed by kEnglish and kChinese.
struct LoadedCatalogues {
  std::array<Catalogue, 2> languages;
};

// Both embedded documents parsed. A document that is not a JSON object of string members is a
// broken build: the process stops with a message naming the language.
LoadedCatalogues load_catalogues();

// A copy of the text under `key` in `language`, or "[missing: {key}]" when that language (or the
// index itself) has no such key.
std::string catalogue_lookup(const LoadedCatalogues& catalogues, std::size_t language, std::string_view key);

// The English `message_unsupported` text, " / ", and the Chinese one. Built on first use while
// concurrent first callers wait; the catalogues parsed for it are released at once.
const std::string& unsupported_content_text();

}  // namespace tavrel::agent::i18n
