// The file cache against a real folder: after any change to the file system, the next answer
// through the cache is the answer without it, because the change is already queued on the
// watch descriptor when the changing call returns. Also its bounds, and that what it knows
// costs no system call.
#include "file_answer.hpp"
#include "file_cache.hpp"
#include "system_call_filter.hpp"

#include <gtest/gtest.h>
#include <testkit/process.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using engine::FileAnswer;
using engine::FileCache;
using engine::FileRequest;

constexpr std::int64_t fixture_mtime = 1700000000;

// An answer as a client would see it, comparable as a whole.
struct Seen {
  bool present = false;
  unsigned status = 0;
  std::string headers;
  std::optional<std::uint64_t> content_length;
  std::string body;
  bool from_memory = false; // the body came from the cache, not from a file
  bool same_answer(const Seen &other) const {
    return present == other.present && status == other.status && headers == other.headers &&
           content_length == other.content_length && body == other.body;
  }
};

void PrintTo(const Seen &seen, std::ostream *out) {
  if (!seen.present) {
    *out << "(nothing sent)";
    return;
  }
  *out << seen.status << " [" << seen.headers << "] length "
       << (seen.content_length ? std::to_string(*seen.content_length) : "none") << " body \""
       << seen.body << "\"" << (seen.from_memory ? " from memory" : "");
}

Seen seen_of(const std::optional<FileAnswer> &answer) {
  Seen seen;
  if (!answer) return seen;
  seen.present = true;
  seen.status = answer->status;
  seen.headers = std::string(answer->headers.text());
  seen.content_length = answer->content_length;
  if (answer->file) {
    seen.body.resize(answer->length);
    const ssize_t got = ::pread(answer->file.get(), seen.body.data(), seen.body.size(), answer->offset);
    EXPECT_EQ(got, static_cast<ssize_t>(seen.body.size()));
  } else {
    seen.body = std::string(answer->text_body);
    seen.from_memory = !answer->text_body.empty() && answer->status / 100 == 2;
  }
  return seen;
}

bool readable_at_once(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

void set_mtime(const std::string &path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_in_place(const std::string &path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Root reads what it likes; without these two capabilities the permission bits count for it
// too, in this thread, until the owner ends.
class PermissionBitsCount {
public:
  PermissionBitsCount() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
    fewer[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, fewer) == 0;
  }
  ~PermissionBitsCount() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionBitsCount(const PermissionBitsCount &) = delete;
  PermissionBitsCount &operator=(const PermissionBitsCount &) = delete;

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// <root>/site/public is served; <root>/outside.txt lies beside it. The test works in <root>
// and names the folder "site/public", as the server names its own: the watched directories
// start at the working directory, which no one else writes in, so the descriptor is readable
// only through what a test does (the system's temporary folder never rests).
class Fixture {
public:
  Fixture() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(previous_, 0);
    EXPECT_EQ(::chdir(dir_.path().c_str()), 0);
    write("site/public/a.txt", "hello world");
    write("site/public/b.txt", "second file");
    write("site/public/sub/page.css", "p{}");
    write("site/public/style.css", "body { color: black; }");
    write("site/public/style.css.gz", "gzipped");
    write("outside.txt", "outside");
    std::filesystem::create_symlink("a.txt", at("link.txt"));
    std::filesystem::create_symlink("sub", at("linkdir"));
    EXPECT_EQ(::link("outside.txt", at("hard.txt").c_str()), 0);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      set_mtime(entry.path(), fixture_mtime);
  }
  ~Fixture() {
    EXPECT_EQ(::fchdir(previous_), 0);
    ::close(previous_);
  }
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  std::string root() const { return "."; }
  std::string folder() const { return "site/public"; }
  std::string at(std::string_view relative) const { return folder() + "/" + std::string(relative); }
  void write(std::string_view relative, std::string_view bytes) const { dir_.write(relative, bytes); }
  void write_public(std::string_view relative, std::string_view bytes) const {
    dir_.write("site/public/" + std::string(relative), bytes);
  }

  Seen ask(FileCache *cache, std::string_view path, const FileRequest &request) const {
    return seen_of(engine::answer_file(request, folder(), path, cache));
  }

private:
  testkit::ScratchDir dir_;
  int previous_ = -1;
};

FileRequest get(bool gzip) {
  return FileRequest{.method = "GET", .accept_encoding = gzip ? std::optional<std::string_view>("gzip")
                                                              : std::nullopt};
}

void check(bool condition, const char *what) { ASSERT_TRUE(condition) << what; }

// Each change: the name asked for, what the change does, and whether the cache watches what
// it touches (the names through a symbolic link are not cached, so nothing needs to show).
struct Change {
  std::string_view what;
  std::string_view path;
  bool gzip;
  std::function<void(const Fixture &)> change;
  bool watched = true;
};

const Change changes[] = {
    {"a file is created", "/new.txt", false,
     [](const Fixture &f) { f.write_public("new.txt", "new"); }},
    {"a file is created in a folder that was missing", "/nodir/new.txt", false,
     [](const Fixture &f) { f.write_public("nodir/new.txt", "new"); }},
    {"a file is removed", "/a.txt", false,
     [](const Fixture &f) { check(::unlink(f.at("a.txt").c_str()) == 0, "unlink"); }},
    {"a file is renamed over", "/a.txt", false,
     [](const Fixture &f) {
       f.write_public("next.txt", "the next version");
       check(::rename(f.at("next.txt").c_str(), f.at("a.txt").c_str()) == 0, "rename");
     }},
    {"a file is rewritten in place, same size, time moved", "/a.txt", false,
     [](const Fixture &f) {
       write_in_place(f.at("a.txt"), "HELLO WORLD");
       set_mtime(f.at("a.txt"), fixture_mtime + 1);
     }},
    {"a file is rewritten in place, same size, time put back", "/a.txt", false,
     [](const Fixture &f) {
       write_in_place(f.at("a.txt"), "HELLO WORLD");
       set_mtime(f.at("a.txt"), fixture_mtime);
     }},
    {"a file is touched", "/a.txt", false,
     [](const Fixture &f) { set_mtime(f.at("a.txt"), fixture_mtime + 60); }},
    {"a file is truncated", "/a.txt", false,
     [](const Fixture &f) { check(::truncate(f.at("a.txt").c_str(), 0) == 0, "truncate"); }},
    {"a file grows past what is held", "/a.txt", false,
     [](const Fixture &f) { f.write_public("a.txt", std::string(100000, 'x')); }},
    {"a file is made unreadable", "/a.txt", false,
     [](const Fixture &f) { check(::chmod(f.at("a.txt").c_str(), 0) == 0, "chmod"); }},
    {"a file is written through another hard link", "/hard.txt", false,
     [](const Fixture &f) { write_in_place(f.root() + "/outside.txt", "INSIDE!"); }},
    {"a twin appears", "/a.txt", true, [](const Fixture &f) { f.write_public("a.txt.gz", "zipped"); }},
    {"a twin appears, gzip not accepted", "/a.txt", false,
     [](const Fixture &f) { f.write_public("a.txt.gz", "zipped"); }},
    {"a twin appears without its original", "/only.txt", true,
     [](const Fixture &f) { f.write_public("only.txt.gz", "zipped"); }},
    {"a twin disappears", "/style.css", true,
     [](const Fixture &f) { check(::unlink(f.at("style.css.gz").c_str()) == 0, "unlink"); }},
    {"a twin disappears, gzip not accepted", "/style.css", false,
     [](const Fixture &f) { check(::unlink(f.at("style.css.gz").c_str()) == 0, "unlink"); }},
    {"a twin is rewritten", "/style.css", true,
     [](const Fixture &f) { write_in_place(f.at("style.css.gz"), "GZIPPED"); }},
    {"a folder on the way is renamed", "/sub/page.css", false,
     [](const Fixture &f) { check(::rename(f.at("sub").c_str(), f.at("old").c_str()) == 0, "rename"); }},
    {"a folder on the way is swapped for another", "/sub/page.css", false,
     [](const Fixture &f) {
       f.write_public("other/page.css", "p{color:red}");
       check(::rename(f.at("sub").c_str(), f.at("old").c_str()) == 0, "rename");
       check(::rename(f.at("other").c_str(), f.at("sub").c_str()) == 0, "rename");
     }},
    {"a folder above the public folder is swapped", "/a.txt", false,
     [](const Fixture &f) {
       check(::rename((f.root() + "/site").c_str(), (f.root() + "/old").c_str()) == 0, "rename");
       f.write("site/public/a.txt", "another site");
     }},
    {"a folder on the way is made unsearchable", "/sub/page.css", false,
     [](const Fixture &f) { check(::chmod(f.at("sub").c_str(), 0) == 0, "chmod"); }},
    {"a file stands where a folder is asked for, then a folder", "/b.txt/c.txt", false,
     [](const Fixture &f) {
       check(::unlink(f.at("b.txt").c_str()) == 0, "unlink");
       f.write_public("b.txt/c.txt", "now a folder");
     }},
    {"a link is pointed elsewhere", "/link.txt", false,
     [](const Fixture &f) {
       std::filesystem::create_symlink("style.css", f.at("next-link"));
       check(::rename(f.at("next-link").c_str(), f.at("link.txt").c_str()) == 0, "rename");
     }},
    {"a file behind a link is rewritten", "/link.txt", false,
     [](const Fixture &f) { write_in_place(f.at("a.txt"), "HELLO"); }, false},
    {"a file behind a folder link is rewritten", "/linkdir/page.css", false,
     [](const Fixture &f) { write_in_place(f.at("sub/page.css"), "P{}"); }, false},
};

TEST(FileCache, EveryChangeIsSeenByTheNextAnswer) {
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    const Fixture fixture;
    const PermissionBitsCount as_for_anyone;
    FileCache cache;
    ASSERT_GE(cache.watch_descriptor(), 0);
    const FileRequest request = get(c.gzip);

    const Seen before = fixture.ask(&cache, c.path, request);
    EXPECT_EQ(fixture.ask(&cache, c.path, request).same_answer(before), true);
    EXPECT_TRUE(before.same_answer(fixture.ask(nullptr, c.path, request))) << "filled wrong";
    if (c.watched) {
      EXPECT_GT(cache.usage().names, 0u) << "nothing was cached";
    }
    EXPECT_FALSE(readable_at_once(cache.watch_descriptor())) << "answering changed something";

    c.change(fixture);
    if (c.watched) {
      EXPECT_TRUE(readable_at_once(cache.watch_descriptor())) << "no event queued";
    }
    cache.on_watch_ready();
    EXPECT_FALSE(readable_at_once(cache.watch_descriptor())) << "events left unread";

    const Seen after = fixture.ask(&cache, c.path, request);
    const Seen truth = fixture.ask(nullptr, c.path, request);
    EXPECT_FALSE(truth.same_answer(before)) << "the change changes nothing";
    EXPECT_TRUE(after.same_answer(truth)) << "through the cache: " << testing::PrintToString(after)
                                          << "\nwithout: " << testing::PrintToString(truth);
    // And again, now from what was filled anew.
    EXPECT_TRUE(fixture.ask(&cache, c.path, request).same_answer(truth));
  }
}

// A change to one name leaves the others held.
TEST(FileCache, AChangeForgetsOnlyWhatItTouches) {
  const Fixture fixture;
  FileCache cache;
  for (std::string_view path : {"/a.txt", "/b.txt", "/sub/page.css", "/missing.txt"})
    fixture.ask(&cache, path, get(false));
  const std::size_t held = cache.usage().names;
  write_in_place(fixture.at("a.txt"), "HELLO");
  fixture.write_public("unrelated.txt", "x");
  cache.on_watch_ready();
  EXPECT_EQ(cache.usage().names, held - 1);
  for (std::string_view path : {"/b.txt", "/sub/page.css"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fixture.ask(&cache, path, get(false)).from_memory);
  }
}

// More events than the queue takes: what the lost ones said is unknown, so all is forgotten.
TEST(FileCache, AnOverflowedQueueForgetsEverything) {
  const Fixture fixture;
  FileCache cache;
  EXPECT_EQ(fixture.ask(&cache, "/a.txt", get(false)).body, "hello world");
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  ASSERT_TRUE(limit_file >> limit);
  // Alternate events, as the kernel merges a repeated one.
  const std::string scratch = fixture.at("scratch");
  for (long i = 0; i < limit; ++i) {
    const int fd = ::open(scratch.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(scratch.c_str()), 0);
  }
  write_in_place(fixture.at("a.txt"), "HELLO WORLD"); // its event is lost
  cache.on_watch_ready();
  EXPECT_EQ(cache.usage().names, 0u);
  EXPECT_EQ(cache.usage().watches, 0u);
  EXPECT_EQ(fixture.ask(&cache, "/a.txt", get(false)).body, "HELLO WORLD");
}

// The inotify watches the kernel holds for a descriptor, as /proc lists them.
std::size_t kernel_watches(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::size_t count = 0;
  for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  return count;
}

TEST(FileCache, NamesBytesAndWatchesAreBounded) {
  const Fixture fixture;
  for (int i = 0; i < 40; ++i)
    fixture.write_public("d" + std::to_string(i) + "/f.txt", std::string(20000, 'a' + i % 26));
  FileCache cache(FileCache::Limits{.names = 24, .misses = 4, .bytes = 100000, .largest_file = 30000});
  const int fd = cache.watch_descriptor();
  EXPECT_TRUE(fixture.ask(&cache, "/a.txt", get(false)).from_memory);

  // Endless missing names push out only missing names.
  for (int i = 0; i < 200; ++i) {
    const std::string path = "/missing-" + std::to_string(i);
    ASSERT_FALSE(fixture.ask(&cache, path, get(false)).present);
    const auto usage = cache.usage();
    ASSERT_LE(usage.misses, 4u);
    ASSERT_LE(usage.names + usage.directories, 24u);
  }
  EXPECT_TRUE(fixture.ask(&cache, "/a.txt", get(false)).from_memory);

  // Files in many folders: names, bytes and the kernel's watches stay within bounds, and each
  // answer is still right.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string path = "/d" + std::to_string(i) + "/f.txt";
      SCOPED_TRACE(path);
      const Seen through_cache = fixture.ask(&cache, path, get(false));
      ASSERT_TRUE(through_cache.same_answer(fixture.ask(nullptr, path, get(false))));
      const auto usage = cache.usage();
      ASSERT_LE(usage.names + usage.directories, 24u);
      ASSERT_LE(usage.bytes, 100000u);
      ASSERT_EQ(kernel_watches(fd), usage.watches);
    }
  }
  // Room made by dropping the only name also drops the directories on its way, which the
  // next name then needs again: it is counted anew, and the bound holds.
  FileCache tiny(FileCache::Limits{.names = 4});
  for (std::string_view path : {"/a.txt", "/sub/page.css", "/a.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fixture.ask(&tiny, path, get(false)).same_answer(fixture.ask(nullptr, path, get(false))));
    EXPECT_LE(tiny.usage().names + tiny.usage().directories, 4u);
  }
  EXPECT_EQ(tiny.usage().names, 1u);

  // Too large to hold: sent from the file.
  fixture.write_public("large.bin", std::string(30001, 'l'));
  cache.on_watch_ready();
  const Seen large = fixture.ask(&cache, "/large.bin", get(false));
  EXPECT_EQ(large.body.size(), 30001u);
  EXPECT_FALSE(large.from_memory);
}

// What the cache knows is answered with no system call on files: a child process that would
// die of any such call answers from a cache filled before.
TEST(FileCache, KnownAnswersMakeNoFileSystemCall) {
  const Fixture fixture;
  fixture.write_public("large.bin", std::string(200000, 'l'));
  FileCache cache;
  const std::string tag = "\"b-6553f100.0\"";
  struct Ask {
    std::string_view path;
    FileRequest request;
  };
  const Ask asks[] = {
      {"/a.txt", {.method = "GET"}},
      {"/a.txt", {.method = "HEAD"}},
      {"/a.txt", {.method = "OPTIONS"}},
      {"/a.txt", {.method = "POST"}},
      {"/a.txt", {.method = "GET", .range = "bytes=6-"}},
      {"/a.txt", {.method = "GET", .if_none_match = tag}},
      {"/a.txt", {.method = "GET", .if_match = "\"other\""}},
      {"/style.css", {.method = "GET", .accept_encoding = "gzip"}},
      {"/style.css", {.method = "GET"}},
      {"/large.bin", {.method = "HEAD"}},
      {"/large.bin", {.method = "GET", .if_none_match = "*"}},
      {"/large.bin", {.method = "GET", .if_match = "\"other\""}},
      {"/missing.txt", {.method = "GET"}},
      {"/missing.txt", {.method = "GET", .accept_encoding = "gzip"}},
      {"/nodir/missing.txt", {.method = "GET"}},
  };
  std::vector<Seen> expected;
  for (const Ask &ask : asks) {
    expected.push_back(fixture.ask(&cache, ask.path, ask.request));
    fixture.ask(&cache, ask.path, ask.request);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Any of these kills the process at once.
    static constexpr int denied[] = {
        SYS_open,      SYS_openat,     SYS_openat2,    SYS_creat,         SYS_stat,
        SYS_lstat,     SYS_fstat,      SYS_newfstatat, SYS_statx,         SYS_access,
        SYS_faccessat, SYS_faccessat2, SYS_read,       SYS_pread64,       SYS_readv,
        SYS_close,     SYS_readlink,   SYS_readlinkat, SYS_getdents64,    SYS_sendfile,
        SYS_inotify_add_watch,         SYS_inotify_rm_watch};
    if (!engine_test::filter_system_calls(denied, SECCOMP_RET_KILL_PROCESS)) ::_exit(2);
    int wrong = 0;
    for (std::size_t i = 0; i < std::size(asks); ++i) {
      const auto answer = engine::answer_file(asks[i].request, fixture.folder(), asks[i].path, &cache);
      const bool same = answer.has_value() == expected[i].present &&
                        (!answer || (answer->status == expected[i].status &&
                                     answer->headers.text() == expected[i].headers &&
                                     !answer->file && answer->text_body == expected[i].body));
      wrong += !same;
    }
    ::_exit(wrong == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "a known answer made a file system call (signal "
                                    << WTERMSIG(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not install the filter";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "answers differ from those before";
}

} // namespace
