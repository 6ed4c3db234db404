/*
 * Turns two embedded JSON documents into maps and serves texts from them by key. A malformed
 * document ends the process in parse_or_stop, so load_catalogues has no failure to report, whereas
 * an unknown key just yields a visible marker.
 */
#include "agent/i18n/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "agent/i18n/documents.hpp"

namespace tavrel::agent::i18n {
namespace {

std::optional<Catalogue> parse_catalogue(std::string_view document) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next test catches syntax errors and wrong top-level types alike.
  const auto parsed = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  Catalogue catalogue;
  catalogue.reserve(parsed.size());
  for (const auto& [key, text] : parsed.items()) {
    if (!text.is_string()) return std::nullopt;
    catalogue.emplace(key, text.get<std::string>());
  }
  return catalogue;
}

Catalogue parse_or_stop(std::string_view document, const char* language) {
  auto catalogue = parse_catalogue(document);
  if (!catalogue) {
    std::fprintf(stderr, "the embedded %s text catalogue is not a JSON object of strings\n", language);
    std::abort();
  }
  return std::move(*catalogue);
}

}  // namespace

LoadedCatalogues load_catalogues() {
  LoadedCatalogues loaded;
  loaded.languages[kEnglish] = parse_or_stop(english_document(), "en");
  loaded.languages[kChinese] = parse_or_stop(chinese_document(), "zh-CN");
  return loaded;
}

std::string catalogue_lookup(const LoadedCatalogues& catalogues, std::size_t language, std::string_view key) {
  // The bounds test sends an index of 2 or more to the marker instead of past the array.
  if (language < catalogues.languages.size()) {
    const Catalogue& texts = catalogues.languages[language];
    // The map's default hash takes std::string alone, hence the copy of the key.
    if (const auto it = texts.find(std::string(key)); it != texts.end()) return it->second;
  }
  return "[missing: " + std::string(key) + "]";
}

const std::string& unsupported_content_text() {
  // A function-local static: the language guarantees one build, with concurrent first callers
  // waiting for it, and later reads take no lock.
  static const std::string text = [] {
    const LoadedCatalogues catalogues = load_catalogues();
    return catalogue_lookup(catalogues, kEnglish, "message_unsupported") + " / " +
           catalogue_lookup(catalogues, kChinese, "message_unsupported");
  }();
  return text;
}

}  // namespace tavrel::agent::i18n
