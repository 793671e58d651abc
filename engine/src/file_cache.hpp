// A cache of file look-ups for one event loop: names that reach no file, and for files their
// status, whether a ".gz" twin exists, and for small ones their bytes and validators, so that
// a request for a known name costs no system call.
//
// It is exact, not "fresh within a second": it watches, with inotify, every directory on the
// way to a cached name (from the working directory or "/" down, as renaming any of them
// changes what the name means) and every cached file itself (so that a change through another
// hard link shows too). The kernel queues an event in the very system call that changes a
// name or a file, so a loop that lets `on_watch_ready` read the queue before it takes the
// requests of the same epoll round answers every request that arrived after a change with
// the new state. Whatever cannot be watched is not cached: names that pass through a symbolic
// link, directories the loop may not read, and everything once the event queue overflowed
// (then all is forgotten) or a watch could not be made.
//
// Not seen, as inotify reports nothing of them: a working directory changed by chdir (the
// engine never does), a file system mounted over a watched directory, writes through a
// shared memory mapping before the writer closes the file, and changes made on another
// machine to a network file system.
//
// One instance belongs to one loop and is used from that loop's thread only: it takes no lock.
#pragma once

#include "entity_tag.hpp"
#include "file_name.hpp"
#include "imf_date.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace engine {

/// What an answer says of a regular file, taken once from its status.
struct FileFacts {
  std::uint64_t size = 0;
  /// Seconds since the epoch, the precision of Last-Modified and of the dates compared to it.
  std::int64_t mtime = 0;
  EntityTag tag;
  ImfFixdate last_modified;

  explicit FileFacts(const struct stat &status) noexcept;
};

/// What a look-up through the cache found for a name. Views stay valid until the next call
/// into the same cache (a look-up, `on_watch_ready`, or its end).
struct CachedLookup {
  enum class Outcome {
    /// The cache cannot say: ask the file system (a name through a symbolic link, a directory
    /// that cannot be watched, an error, or no cache at all).
    unknown,
    /// No regular file answers to the name, nor a twin in its place.
    absent,
    /// `facts` describe the file that goes out; the look-up left the name naming it.
    found,
  };
  Outcome outcome = Outcome::unknown;
  const FileFacts *facts = nullptr;
  /// The whole file, when it is small enough to be held; none: open it.
  std::optional<std::string_view> bytes;
  /// The content type of the name asked for, also when the twin goes out.
  std::string_view content_type;
  bool gzip_twin = false; // the twin goes out in place of the name
  bool has_twin = false;  // the name has a twin, so the answer varies by Accept-Encoding
};

class FileCache {
public:
  struct Limits {
    /// Names held, found or missing, together with the directories on their way.
    std::size_t names = 4096;
    /// Of those, names that reach no file. Room is made by dropping the least recently used
    /// missing names first, so endless missing names push out other missing names rather
    /// than the files held.
    std::size_t misses = 1024;
    /// Bytes of files held, and of the names' own text.
    std::size_t bytes = 4u << 20;
    /// Files up to this size are held; larger ones are opened and sent from the disk.
    std::size_t largest_file = 64u << 10;
  };

  /// Makes its inotify instance; caches nothing if that fails.
  FileCache() noexcept;
  explicit FileCache(Limits limits) noexcept;
  ~FileCache();
  FileCache(const FileCache &) = delete;
  FileCache &operator=(const FileCache &) = delete;

  /// For the loop's epoll set (EPOLLIN); -1: nothing is watched and nothing cached.
  int watch_descriptor() const noexcept;

  /// Reads every pending event and forgets what they touch; an overflowed queue forgets all.
  /// The descriptor is non-blocking: this returns once the queue is empty.
  void on_watch_ready() noexcept;

  /// Looks up the file `name` (a checked, joined name; file_name.hpp) and, when `accepts_gzip`,
  /// its ".gz" twin first. What is not known yet is looked at once and kept. When the twin
  /// goes out, ".gz" is left appended to `name`.
  CachedLookup look_up(FileName &name, bool accepts_gzip) noexcept;

  /// What the cache holds now, for tests and statistics.
  struct Usage {
    std::size_t names = 0;       // found or missing
    std::size_t misses = 0;      // of those, missing
    std::size_t directories = 0; // on the way to them
    std::size_t bytes = 0;       // charged against Limits::bytes
    std::size_t watches = 0;     // inotify watches held
  };
  Usage usage() const noexcept;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace engine
