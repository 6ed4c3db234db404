/*
 * Checks how a marketplace catalogue entry is read from JSON, either as an object with named
 * members or as an array whose values fill the fields by position. Accepted texts are compared as
 * whole entries and refused ones by their exact message, including line and column. Most tests go
 * through parse_marketplace_entry with a complete text; the last one reads a whole catalogue first
 * and hands its elements to read_marketplace_entry.
 */
#include "agent/mcp/dispatcher/marketplace_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::agent::mcp {
namespace {

// Folds success and failure into one string, so a text that is wrongly accepted shows up as "ok"
// against the expected message.
std::string outcome(std::string_view text) {
  auto read = parse_marketplace_entry(text);
  return read ? "ok" : read.error();
}

// The other fields keep their defaults, which is what the reader must leave in place for absent
// members.
MarketplaceCatalogEntry with_slug(std::string slug) {
  MarketplaceCatalogEntry entry;
  entry.slug = std::move(slug);
  return entry;
}

// Only slug is required, and an empty one will do. Unknown members are skipped with everything in
// them, so repeated names there are no error.
TEST(MarketplaceEntry, AcceptedShapes) {
  // Expected for both the object and the array of ten values; the array's order is the order of
  // the assignments below.
  MarketplaceCatalogEntry full;
  full.slug = "weather";
  full.name = "Weather";
  full.description = "Forecasts";
  full.version = "1.2.0";
  full.license = "MIT";
  full.sha256 = "ab";
  full.tgz_url = "https://example.org/w.tgz";
  full.publisher_did = "did:key:z6Mk";
  full.signature_hex = "cd";
  full.tags = {"sky", "rain"};
  // A short array fills the leading fields, slug and then name, and leaves the rest at their
  // defaults.
  MarketplaceCatalogEntry two = with_slug("s");
  two.name = "n";

  const struct {
    const char* why;
    std::string text;
    MarketplaceCatalogEntry entry;
  } cases[] = {
      {"only a slug", R"({"slug":"a"})", with_slug("a")},
      {"an empty slug is still a slug", R"({"slug":""})", with_slug("")},
      {"an unknown member holding a nested object",
       R"({"slug":"a","extra":{"x":[1,{"y":null}],"slug":5}})", with_slug("a")},
      {"an unknown member twice", R"({"x":1,"slug":"a","x":{"y":2}})", with_slug("a")},
      {"a known name repeated inside an unknown member", R"({"slug":"a","meta":{"slug":1,"slug":2}})",
       with_slug("a")},
      {"every field, in another order",
       R"({"tags":["sky","rain"],"signature_hex":"cd","publisher_did":"did:key:z6Mk",)"
       R"("tgz_url":"https://example.org/w.tgz","sha256":"ab","license":"MIT","version":"1.2.0",)"
       R"("description":"Forecasts","name":"Weather","slug":"weather"})",
       full},
      {"white space around", " \n\t{ \"slug\" : \"a\" }\r\n ", with_slug("a")},
      {"an array of two texts", R"(["s","n"])", two},
      {"an array of ten values",
       R"(["weather","Weather","Forecasts","1.2.0","MIT","ab","https://example.org/w.tgz","did:key:z6Mk","cd",)"
       R"(["sky","rain"]])",
       full},
  };
  for (const auto& c : cases) {
    auto read = parse_marketplace_entry(c.text);
    // ASSERT ends the test at the first refused text, because the next line dereferences the
    // result.
    ASSERT_TRUE(read) << c.why << ": " << read.error();
    EXPECT_EQ(*read, c.entry) << c.why;
  }
}

// Columns count from 1. A wrong type is reported at the last character of the value: in
// {"slug":true} the value fills columns 9 to 12, so the column is 12. A duplicate is reported at
// the closing quote of the second name, a missing slug at the closing brace, and trailing
// characters at the first one that is not blank. For an array that is too long the length counts
// all values, but the column is where the eleventh starts.
TEST(MarketplaceEntry, RefusalTexts) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"slug":"a","slug":"b"})", "duplicate field `slug` at line 1 column 18"},
      {R"({"slug":"a","tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 28"},
      {R"({"name":"n"})", "missing field `slug` at line 1 column 12"},
      {R"({})", "missing field `slug` at line 1 column 2"},
      {R"({"slug":"a","publisher_did":null})", "invalid type: null, expected a string at line 1 column 32"},
      {R"({"slug":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"slug":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"slug":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"slug":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"slug":[]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"slug":{}})", "invalid type: map, expected a string at line 1 column 10"},
      {R"({"slug":"a","tags":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 22)"},
      {R"({"slug":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"slug":"a","tags":["x",true]})", "invalid type: boolean `true`, expected a string at line 1 column 28"},
      // The first fault in the text is reported, before a missing slug.
      {R"({"tags":1,"slug":2})", "invalid type: integer `1`, expected a sequence at line 1 column 9"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct MarketplaceCatalogEntry with 10 elements at line 1 column 2"},
      {R"(["s",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"(["1","2","3","4","5","6","7","8","9",[],"x"])",
       "invalid length 11, expected fewer elements in array at line 1 column 41"},
      {R"(["1","2","3","4","5","6","7","8","9",[],1,2])",
       "invalid length 12, expected fewer elements in array at line 1 column 41"},
      {R"(["1","2","3","4","5","6","7","8","9","x","y"])",
       "invalid type: string \"x\", expected a sequence at line 1 column 40"},
      {R"(5)", "invalid type: integer `5`, expected struct MarketplaceCatalogEntry at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct MarketplaceCatalogEntry at line 1 column 3)"},
      {R"(null)", "invalid type: null, expected struct MarketplaceCatalogEntry at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct MarketplaceCatalogEntry at line 1 column 4"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct MarketplaceCatalogEntry at line 1 column 3"},
      {R"({"slug":"a"} {"slug":"b"})", "trailing characters at line 1 column 14"},
      {R"(["s"] 1)", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

TEST(MarketplaceEntry, ErrorsOnLaterLinesCarryTheirLine) {
  // The column starts again on each line: two spaces and the six characters of the quoted name end
  // at column 8.
  EXPECT_EQ(outcome("{\n  \"slug\": \"a\",\n  \"slug\": \"b\"\n}"), "duplicate field `slug` at line 3 column 8");
  EXPECT_EQ(outcome("{\n  \"name\": \"n\"\n}"), "missing field `slug` at line 3 column 1");
}

// Entries read as elements of a catalogue document, the way the search tool reads `skills`.
TEST(MarketplaceEntry, CatalogueElements) {
  // The elements are, in order, a repeated unknown member, a repeated known one, the array form,
  // and a value that is no entry at all.
  const std::string catalogue =
      R"({"spec_version":1,"source":"m","skills":[{"slug":"a","x":1,"x":2},{"slug":"b","slug":"c"},["d"],7]})";
  base::json::ReadOptions report;
  // With this option the document is still read despite the repeated names in two of its elements.
  // The entry reader then decides for each element: the repeated "x" is ignored and the repeated
  // slug is refused.
  report.repeated = base::json::RepeatedMembers::kReport;
  auto document = base::json::read_strict(catalogue, report);
  ASSERT_TRUE(document) << document.error();
  const auto skills = document->root().member("skills")->children();
  // The count is checked first, so that an element lost while reading the document is not mistaken
  // for a fault of the entry reader.
  ASSERT_EQ(skills.size(), 4u);
  std::vector<std::string> outcomes;
  for (const auto& skill : skills) {
    auto read = read_marketplace_entry(skill);
    // One bad element does not stop the others: each gives its own outcome, and the order is kept.
    outcomes.push_back(read ? "ok " + read->slug : read.error());
  }
  // Positions refer to the whole document, not to the element: the second "slug" ends at column 84
  // of the catalogue and the 7 stands at column 97.
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok a",
                          "duplicate field `slug` at line 1 column 84",
                          "ok d",
                          "invalid type: integer `7`, expected struct MarketplaceCatalogEntry at line 1 column 97",
                      }));
}

}  // namespace
}  // namespace tavrel::agent::mcp
