// Build-time generator of the content-type table: reads a mime.types file ("type ext ext ...",
// "#" comments) and writes a C++ table of (extension, type) sorted by lower-case extension.
// When several types claim an extension, the first line wins.
//
// Usage: content_types_gen INPUT OUTPUT
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Extensions and types go into string literals: refuse anything that would need escaping.
bool is_plain(const std::string &text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\';
  });
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: content_types_gen INPUT OUTPUT\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  if (!input) {
    std::cerr << "content_types_gen: cannot read " << argv[1] << "\n";
    return 1;
  }

  std::map<std::string, std::string> types; // sorted by extension, first claim kept
  std::string line;
  while (std::getline(input, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || !is_plain(type)) continue;
    for (std::string extension; words >> extension;)
      if (is_plain(extension)) types.emplace(lower(extension), type);
  }
  if (types.empty()) {
    std::cerr << "content_types_gen: no extensions in " << argv[1] << "\n";
    return 1;
  }

  std::ofstream output(argv[2]);
  output << "// Generated at build time from " << argv[1] << " by content_types_gen.\n"
         << "// Sorted by extension (lower case); one entry per extension.\n";
  for (const auto &[extension, type] : types)
    output << "{\"" << extension << "\", \"" << type << "\"},\n";
  output.close();
  if (!output) {
    std::cerr << "content_types_gen: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
