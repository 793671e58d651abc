// The compiled-in content-type table: its look-ups, and that it says what the system's
// media-types list says.
#include "content_types.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using engine::content_type_for_extension;
using engine::content_type_for_name;

TEST(ContentTypes, ByNameAndExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTML", "text/html"},
      {"Page.HtM", "text/html"},
      {"style.css", "text/css"},
      {"app.js", "text/javascript"},
      {"notes.txt", "text/plain"},
      {"data.json", "application/json"},
      {"archive.tar.gz", "application/gzip"},
      {"/srv/www.example/page.css", "text/css"},
      {"./public/a.txt", "text/plain"},
      // No extension, or none known.
      {"Makefile", "application/octet-stream"},
      {"/srv/www.example/README", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"file.unknownextension", "application/octet-stream"},
      {"file.htmlx", "application/octet-stream"},
      {"file.htm\xc3\xa9", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto &[name, type] : cases) {
    EXPECT_EQ(content_type_for_name(name), type) << name;
  }
  // An empty extension yields the default type rather than matching some entry.
  EXPECT_EQ(content_type_for_extension(""), engine::default_content_type);
  EXPECT_EQ(content_type_for_extension("PNG"), "image/png");
}

TEST(ContentTypes, TableIsSortedLowerCaseAndUnique) {
  const auto table = engine::content_type_table();
  // The lower bound keeps the loop below from passing on an empty or truncated table.
  ASSERT_GT(table.size(), 500u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (char c : table[i].extension) {
      // The cast matters: isupper is undefined for a negative char.
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    }
    if (i > 0) {
      // Strict less-than between neighbours proves order and uniqueness at once, since a duplicate
      // would compare equal.
      EXPECT_LT(table[i - 1].extension, table[i].extension);
    }
  }
}

// Every extension of the list the table was made from looks up to its first claimant.
TEST(ContentTypes, MatchesTheMediaTypesListFirstClaimWins) {
  std::ifstream list("/etc/mime.types");
  ASSERT_TRUE(list) << "media-types is installed by scripts/setup";
  std::map<std::string, std::string> first_claim;
  std::size_t repeated = 0;
  for (std::string line; std::getline(list, line);) {
    // Comments go first, so a commented-out line becomes blank and is skipped. A type without
    // extensions adds nothing, as the inner loop has no word to read.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    for (std::string extension; words >> extension;) {
      for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // emplace leaves an existing key alone and returns false in `second`, so the first type
      // stays and the repeat is counted.
      repeated += !first_claim.emplace(extension, type).second;
    }
  }
  EXPECT_GT(repeated, 0u) << "the list claims no extension twice: first-wins is untested";
  // Equal sizes catch table entries the list lacks, which the loop over the list cannot notice.
  EXPECT_EQ(first_claim.size(), engine::content_type_table().size());
  for (const auto &[extension, type] : first_claim) {
    EXPECT_EQ(content_type_for_extension(extension), type) << extension;
  }
}

} // namespace
