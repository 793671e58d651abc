// The path join and decoding of engine::answer_file against a real folder, with secrets
// beside it: no name the engine accepts may leave the folder, and no file it opens may lie
// outside it (checked on the opened descriptor itself, through /proc/self/fd). Every answer
// is also asked through a small file cache, which must give the very same answer.
//
// Input: byte 0 picks the method, the prefix's spelling (also through ".."), whether a path
// is given at all and the status; the rest is "path\nif-none-match\nif-range\nrange\n
// accept-encoding\nif-match\nif-unmodified-since\nif-modified-since": the path is given
// when its line is there, a header when its line is not empty.
#include "file_answer.hpp"
#include "file_cache.hpp"
#include "file_name.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void require(bool condition, const char *what, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "file answer invariant broken: %s [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void write_file(const std::string &name, std::string_view contents) {
  FILE *file = std::fopen(name.c_str(), "wb");
  require(file != nullptr, "fixture file", name);
  std::fwrite(contents.data(), 1, contents.size(), file);
  std::fclose(file);
}

// The fixture folder, made once: <root>/public is served; the rest must stay unreachable.
struct Fixture {
  std::string root;   // absolute, no links
  std::string folder; // root + "/public"
  std::string relative_folder; // the same, as the server names "src/public"

  Fixture() {
    // Made in the working directory, so that the folder has a relative name without "..".
    char pattern[] = "brelk-fuzz-files-XXXXXX";
    require(::mkdtemp(pattern) != nullptr, "mkdtemp");
    char resolved[PATH_MAX];
    require(::realpath(pattern, resolved) != nullptr, "realpath");
    root = resolved;
    folder = root + "/public";
    relative_folder = std::string(pattern) + "/public";
    for (const char *dir : {"/public", "/public/sub", "/public/empty-dir", "/public2"})
      require(::mkdir((root + dir).c_str(), 0755) == 0, "mkdir", dir);
    write_file(root + "/public/index.html", "<p>index</p>");
    write_file(root + "/public/a.txt", "0123456789");
    write_file(root + "/public/a.txt.gz", "gzipped");
    write_file(root + "/public/sub/index.html", "<p>sub</p>");
    write_file(root + "/public/sub/style.css", "p{}");
    write_file(root + "/public/%41", "percent");
    write_file(root + "/public/empty", "");
    // Outside: above the folder, beside it, and beside it sharing its name's start.
    write_file(root + "/secret", "SECRET");
    write_file(root + "/publicity.txt", "SECRET");
    write_file(root + "/public2/secret", "SECRET");
  }
};

const Fixture &fixture() {
  static const Fixture made;
  return made;
}

// Small, so that filling and dropping names are exercised too; the fixture never changes.
engine::FileCache &cache() {
  static engine::FileCache made(
      engine::FileCache::Limits{.names = 64, .misses = 16, .bytes = 1u << 16, .largest_file = 1u << 12});
  return made;
}

// The bytes an answer sends: from its file, or its text.
std::string body_of(const engine::FileAnswer &answer) {
  if (!answer.file) return std::string(answer.text_body);
  std::string bytes(answer.length, '\0');
  const ssize_t got = ::pread(answer.file.get(), bytes.data(), bytes.size(), answer.offset);
  require(got == static_cast<ssize_t>(bytes.size()), "short read");
  return bytes;
}

void require_same(const std::optional<engine::FileAnswer> &cached,
                  const std::optional<engine::FileAnswer> &plain) {
  require(cached.has_value() == plain.has_value(), "the cache found another file");
  if (!plain) return;
  require(cached->status == plain->status, "the cache changed the status");
  require(cached->headers.text() == plain->headers.text(), "the cache changed the head",
          cached->headers.text());
  require(cached->content_length == plain->content_length, "the cache changed the length");
  require(body_of(*cached) == body_of(*plain), "the cache changed the bytes");
}

void remove_fixture() {
  std::error_code ignored;
  std::filesystem::remove_all(fixture().root, ignored);
}

std::string_view take_line(std::string_view &rest, bool &present) {
  present = !rest.empty();
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// A name that resolve_file_name accepts stays lexically under the prefix's folder.
void check_name(std::string_view prefix, std::optional<std::string_view> encoded) {
  const auto name = engine::resolve_file_name(prefix, encoded);
  if (!name) return;
  const std::string_view joined = name->view();
  require(joined.starts_with(prefix), "name lost its prefix", joined);
  const std::string_view added = joined.substr(prefix.size());
  require(engine::is_safe_client_path(added), "accepted an unsafe name", joined);
  if (!added.empty() && !prefix.ends_with('/'))
    require(added.front() == '/', "name leaves the folder beside it", joined);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const Fixture &made = fixture();
  std::atexit(remove_fixture);
  // The fixture serves, so an input that reaches no file means the name was refused.
  for (const std::string &prefix : {made.folder, made.relative_folder}) {
    const auto answer = engine::answer_file({.method = "GET"}, prefix, "/a.txt");
    require(answer && answer->file, "the fixture does not serve", prefix);
  }
  require(cache().watch_descriptor() >= 0, "no file cache");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const Fixture &made = fixture();
  static constexpr std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "POST"};
  static constexpr unsigned statuses[] = {200, 404};
  const std::uint8_t choice = data[0];
  // The folder is a setting: named through "..", it still serves only what is inside it.
  const std::string relative_again = made.relative_folder + "/../public";
  const std::string folder_again = made.folder + "/../public";
  const std::string prefixes[] = {made.relative_folder, made.relative_folder + "/", made.folder,
                                  made.folder + "/",    relative_again,            relative_again + "/",
                                  folder_again,         folder_again + "/"};
  const std::string &prefix = prefixes[((choice >> 2) & 3) | ((choice >> 4) & 4)];

  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  bool present = false;
  std::optional<std::string_view> encoded = take_line(rest, present);
  if (choice & 0x10) encoded.reset();
  engine::FileRequest request{.method = methods[choice & 3], .status = statuses[(choice >> 5) & 1]};
  for (auto *header : {&request.if_none_match, &request.if_range, &request.range, &request.accept_encoding,
                       &request.if_match, &request.if_unmodified_since, &request.if_modified_since}) {
    const std::string_view value = take_line(rest, present);
    if (!value.empty()) *header = value;
  }

  check_name(prefix, encoded);
  auto answer = engine::answer_file(request, prefix, encoded);
  cache().on_watch_ready();
  require_same(engine::answer_file(request, prefix, encoded, &cache()), answer);
  if (!answer) return 0;

  const unsigned status = answer->status;
  require(status == request.status || status == 206 || status == 304 || status == 403 ||
              status == 412 || status == 416 || status == 500 ||
              (status == 200 && request.method == "OPTIONS"),
          "unexpected status");
  require(answer->content_length.has_value() == (status != 304), "content-length on 304 only absent");
  if (!answer->text_body.empty())
    require(answer->content_length == answer->text_body.size(), "error text and its length differ");
  if (!answer->file) return 0;

  // The opened file is inside the folder, whatever its name said.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", answer->file.get());
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink(link, target, PATH_MAX);
  require(length > 0, "readlink");
  const std::string_view opened(target, static_cast<std::size_t>(length));
  require(opened.starts_with(made.folder + "/"), "opened a file outside the folder", opened);

  struct stat status_of_file {};
  require(::fstat(answer->file.get(), &status_of_file) == 0, "fstat");
  require(static_cast<std::uint64_t>(answer->offset) + answer->length <=
              static_cast<std::uint64_t>(status_of_file.st_size),
          "range past the end of the file");
  return 0;
}
