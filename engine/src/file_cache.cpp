#include "file_cache.hpp"

#include "content_types.hpp"
#include "file_answer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace engine {

FileFacts::FileFacts(const struct stat &status) noexcept
    : size(static_cast<std::uint64_t>(status.st_size)), mtime(status.st_mtim.tv_sec),
      tag(size, status.st_mtim.tv_sec, static_cast<std::uint32_t>(status.st_mtim.tv_nsec)),
      last_modified(format_imf_fixdate(status.st_mtim.tv_sec)) {}

namespace {

// What changes the names in a directory, or what the directory's own name and rights are.
constexpr std::uint32_t directory_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes a file's bytes, status or rights, through whichever of its names.
constexpr std::uint32_t file_events =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// An inode watched for two reasons keeps both sets of events; a link is watched as itself.
constexpr std::uint32_t watch_flags = IN_MASK_ADD | IN_DONT_FOLLOW;

// A new name needing more new directories than this is not cached: one request must not
// take the whole cache.
constexpr std::size_t most_new_directories = 32;
// What one record costs beside its texts, so that the byte limit bounds names too.
constexpr std::size_t record_cost = 256;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

struct Directory;
struct Entry;

// One component below a watched directory that cached names go through.
struct Slot {
  std::string_view name;          // its key in the directory's slots
  Directory *directory = nullptr; // the component, walked into as a directory
  Entry *entries = nullptr;       // names that end at the component, or stop there
  bool empty() const noexcept { return directory == nullptr && entries == nullptr; }
};

struct Directory {
  std::string_view path;       // its key among the directories; "" is the working directory
  int wd = -1;
  Directory *parent = nullptr; // none for "" and "/"
  Slot *slot = nullptr;        // its place in the parent
  TextMap<Slot> slots;
};

// What is known of one of the two files of a name: the name itself, or its twin.
struct FileState {
  enum class Known : std::uint8_t {
    unknown,   // not looked at yet
    absent,    // no regular file
    regular,   // `facts` (and `bytes`, when small) describe it
    unwatched, // cannot be watched (a link, a refused watch): ask the file system each time
  };
  Known known = Known::unknown;
  int wd = -1; // regular: the file's own watch
  std::optional<FileFacts> facts;
  std::optional<std::string> bytes;
};
using Known = FileState::Known;

struct LruList {
  Entry *first = nullptr; // the most recently used
  Entry *last = nullptr;
  std::size_t size = 0;
};

struct Entry {
  std::string_view name; // its key among the entries
  std::string_view content_type;
  Directory *directory = nullptr; // the deepest directory on its way
  Slot *slot = nullptr;           // the component of `directory` it depends on
  Entry *slot_previous = nullptr;
  Entry *slot_next = nullptr;
  Entry *lru_previous = nullptr;
  Entry *lru_next = nullptr;
  LruList *lru = nullptr;
  FileState plain;
  FileState twin;
  std::size_t charged = 0; // bytes counted against the limit
};

// Who relies on one inotify watch.
struct WatchUsers {
  std::vector<Directory *> directories;
  std::vector<Entry *> entries;
};

bool is_root(std::string_view path) noexcept { return path.empty() || path == "/"; }

// The directory a path lies in and its last component: "src/public" + "a.txt", "" + "a.txt",
// "/" + "a.txt", "/srv" + "public" for "/srv//public".
struct Split {
  std::string_view parent;
  std::string_view component;
};
Split split(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = path.substr(0, 1);
  return {parent, path.substr(slash + 1)};
}

void push_front(LruList &list, Entry &entry) noexcept {
  entry.lru = &list;
  entry.lru_previous = nullptr;
  entry.lru_next = list.first;
  (list.first ? list.first->lru_previous : list.last) = &entry;
  list.first = &entry;
  ++list.size;
}

void unlink_lru(Entry &entry) noexcept {
  LruList &list = *entry.lru;
  (entry.lru_previous ? entry.lru_previous->lru_next : list.first) = entry.lru_next;
  (entry.lru_next ? entry.lru_next->lru_previous : list.last) = entry.lru_previous;
  --list.size;
  entry.lru = nullptr;
}

void link_slot(Slot &slot, Entry &entry) noexcept {
  entry.slot = &slot;
  entry.slot_previous = nullptr;
  entry.slot_next = slot.entries;
  if (slot.entries) slot.entries->slot_previous = &entry;
  slot.entries = &entry;
}

void unlink_slot(Entry &entry) noexcept {
  (entry.slot_previous ? entry.slot_previous->slot_next : entry.slot->entries) = entry.slot_next;
  if (entry.slot_next) entry.slot_next->slot_previous = entry.slot_previous;
}

template <class T> void remove_one(std::vector<T *> &users, T *user) noexcept {
  for (auto &each : users) {
    if (each == user) {
      each = users.back();
      users.pop_back();
      return;
    }
  }
}

// Reads the whole file into `bytes` (sized to the file); false when it came out shorter.
bool read_whole(int fd, std::string &bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace

struct FileCache::State {
  explicit State(Limits limits) : limits(limits) {}

  FileDescriptor inotify;
  Limits limits;
  TextMap<Entry> entries;
  TextMap<Directory> directories;
  std::unordered_map<int, WatchUsers> watches;
  LruList misses; // entries that hold no file
  LruList files;  // entries with a file
  std::size_t bytes = 0;
  std::string path;                 // a NUL-terminated directory name for system calls
  std::vector<Directory *> pending; // directories an event concerns

  // --- Watches -------------------------------------------------------------------------

  void release(int wd, Directory *directory, Entry *entry) noexcept {
    const auto found = watches.find(wd);
    if (found == watches.end()) return;
    if (directory) remove_one(found->second.directories, directory);
    if (entry) remove_one(found->second.entries, entry);
    if (found->second.directories.empty() && found->second.entries.empty()) {
      ::inotify_rm_watch(inotify.get(), wd);
      watches.erase(found);
    }
  }

  bool uses(int wd, const Directory *directory) const noexcept {
    const auto found = watches.find(wd);
    if (found == watches.end()) return false;
    for (const Directory *each : found->second.directories)
      if (each == directory) return true;
    return false;
  }

  // --- Forgetting ----------------------------------------------------------------------

  void remove_entry(Entry &entry, bool tidy) noexcept {
    unlink_lru(entry);
    unlink_slot(entry);
    for (FileState *state : {&entry.plain, &entry.twin})
      if (state->wd >= 0) release(state->wd, nullptr, &entry);
    bytes -= entry.charged;
    Directory &directory = *entry.directory;
    Slot &slot = *entry.slot;
    entries.erase(entries.find(entry.name));
    if (tidy) tidy_slot(directory, slot);
  }

  // Forgets a directory and all below it; with `tidy`, also the directories above that no
  // longer lead anywhere.
  void remove_directory(Directory &directory, bool tidy) noexcept {
    for (auto &[name, slot] : directory.slots) {
      while (slot.entries) remove_entry(*slot.entries, false);
      if (slot.directory) remove_directory(*slot.directory, false);
    }
    directory.slots.clear();
    release(directory.wd, &directory, nullptr);
    Directory *parent = directory.parent;
    Slot *slot = directory.slot;
    if (slot) slot->directory = nullptr;
    bytes -= record_cost + directory.path.size();
    directories.erase(directories.find(directory.path));
    if (tidy && parent) tidy_slot(*parent, *slot);
  }

  void tidy_slot(Directory &directory, Slot &slot) noexcept {
    if (!slot.empty()) return;
    directory.slots.erase(directory.slots.find(slot.name));
    if (directory.slots.empty()) remove_directory(directory, true);
  }

  void forget_slot(Directory &directory, Slot &slot) noexcept {
    while (slot.entries) remove_entry(*slot.entries, false);
    if (slot.directory) remove_directory(*slot.directory, false);
    tidy_slot(directory, slot);
  }

  void forget_all() noexcept {
    if (inotify)
      for (const auto &[wd, users] : watches) ::inotify_rm_watch(inotify.get(), wd);
    watches.clear();
    entries.clear();
    directories.clear();
    misses = {};
    files = {};
    bytes = 0;
  }

  // Drops the least recently used entry that is not `keep`: a missing name first, a file
  // only when `files_too`. False when there is none.
  bool evict_one(const Entry *keep, bool files_too) noexcept {
    for (LruList *list : {&misses, &files}) {
      if (list == &files && !files_too) break;
      if (Entry *last = list->last; last && last != keep) {
        remove_entry(*last, true);
        return true;
      }
    }
    return false;
  }

  // Makes room for `records` more records and `more_bytes` more bytes, dropping the least
  // recently used missing names first. A new name counts as missing until a file is found:
  // past the share of misses it pushes out only other missing names.
  bool make_room(std::size_t records, std::size_t more_bytes, bool new_name, const Entry *keep) noexcept {
    if (more_bytes > limits.bytes) return false;
    while (new_name && misses.size + 1 > limits.misses)
      if (!evict_one(keep, false)) return false;
    while (entries.size() + directories.size() + records > limits.names || bytes + more_bytes > limits.bytes)
      if (!evict_one(keep, true)) return false;
    return true;
  }

  // --- Events --------------------------------------------------------------------------

  void on_event(int wd, std::uint32_t mask, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) return forget_all();
    auto found = watches.find(wd);
    if (found == watches.end()) return;
    // A file watch (or the watched directory itself) changed, or its watch ended.
    while (found != watches.end() && !found->second.entries.empty()) {
      remove_entry(*found->second.entries.back(), true);
      found = watches.find(wd);
    }
    if (name.empty()) {
      while (found != watches.end() && !found->second.directories.empty()) {
        remove_directory(*found->second.directories.back(), true);
        found = watches.find(wd);
      }
      return;
    }
    if (found == watches.end()) return;
    // A name in a watched directory came, went or changed: what goes through it, and the
    // name whose twin it is.
    pending = found->second.directories;
    for (Directory *directory : pending) {
      if (!uses(wd, directory)) continue;
      forget_component(*directory, name);
      if (name.size() > 3 && name.ends_with(".gz") && uses(wd, directory))
        forget_component(*directory, name.substr(0, name.size() - 3));
    }
  }

  void forget_component(Directory &directory, std::string_view name) noexcept {
    const auto slot = directory.slots.find(name);
    if (slot != directory.slots.end()) forget_slot(directory, slot->second);
  }

  // --- Filling -------------------------------------------------------------------------

  const char *system_name(std::string_view directory) {
    path.assign(directory.empty() ? std::string_view(".") : directory);
    return path.c_str();
  }

  Slot &slot_in(Directory &directory, std::string_view component) {
    if (const auto found = directory.slots.find(component); found != directory.slots.end())
      return found->second;
    const auto made = directory.slots.try_emplace(std::string(component)).first;
    made->second.name = made->first;
    return made->second;
  }

  Directory &add_directory(std::string_view key, int wd, Directory *parent, std::string_view component) {
    auto &users = watches[wd];
    const auto made = directories.try_emplace(std::string(key)).first;
    Directory &directory = made->second;
    directory.path = made->first;
    directory.wd = wd;
    users.directories.push_back(&directory);
    bytes += record_cost + key.size();
    if (parent) {
      Slot &slot = slot_in(*parent, component);
      slot.directory = &directory;
      directory.slot = &slot;
      directory.parent = parent;
    }
    return directory;
  }

  // How many directories a walk to `path` would add.
  std::size_t missing_directories(std::string_view path) const noexcept {
    std::size_t count = 0;
    while (!directories.contains(path)) {
      ++count;
      if (is_root(path) || count > most_new_directories) break;
      path = split(path).parent;
    }
    return count;
  }

  struct Walk {
    enum class End { reached, absent, unwatched, failed };
    End end = End::failed;
    Directory *directory = nullptr; // reached: the path's; else the deepest one on its way
    std::string_view component;     // absent, unwatched: what stops the walk in `directory`
  };

  // Watches every directory from the root down to `path` that is not watched yet. Each is
  // watched before what lies below it is looked at, so no change in between goes unseen.
  Walk walk(std::string_view path) {
    if (const auto found = directories.find(path); found != directories.end())
      return {Walk::End::reached, &found->second, {}};
    constexpr std::uint32_t mask = directory_events | watch_flags | IN_ONLYDIR;
    if (is_root(path)) {
      const int wd = ::inotify_add_watch(inotify.get(), system_name(path), mask);
      if (wd < 0) return {};
      return {Walk::End::reached, &add_directory(path, wd, nullptr, {}), {}};
    }
    const Split at = split(path);
    const Walk above = walk(at.parent);
    if (above.end != Walk::End::reached) return above;
    const char *name = system_name(path);
    const int wd = ::inotify_add_watch(inotify.get(), name, mask);
    if (wd >= 0) return {Walk::End::reached, &add_directory(path, wd, above.directory, at.component), {}};
    const int error = errno;
    // Nothing there, or something that is no directory: names below it reach no file. A
    // link is not followed, and what is behind it not cached.
    struct stat status {};
    const bool absent = error == ENOENT ||
                        (error == ENOTDIR && (::lstat(name, &status) != 0 || !S_ISLNK(status.st_mode)));
    return {absent ? Walk::End::absent : Walk::End::unwatched, above.directory, at.component};
  }

  Entry *add_entry(const FileName &name) {
    const Split at = split(name.view());
    if (at.component.empty()) return nullptr;
    // Making room may drop directories counted on, so count again until the room fits.
    for (std::size_t room = 0;;) {
      const std::size_t records = missing_directories(at.parent) + 1; // and the name's own
      if (records > most_new_directories + 1) return nullptr;
      if (records <= room) break;
      if (!make_room(records, records * (record_cost + name.size()), true, nullptr)) return nullptr;
      room = records;
    }
    const Walk walked = walk(at.parent);
    if (walked.end == Walk::End::failed) return nullptr;
    const bool reached = walked.end == Walk::End::reached;

    const auto made = entries.try_emplace(std::string(name.view())).first;
    Entry &entry = made->second;
    entry.name = made->first;
    entry.content_type = content_type_for_name(entry.name);
    entry.directory = walked.directory;
    link_slot(slot_in(*walked.directory, reached ? at.component : walked.component), entry);
    if (!reached) {
      const Known known = walked.end == Walk::End::absent ? Known::absent : Known::unwatched;
      entry.plain.known = entry.twin.known = known;
    }
    push_front(misses, entry);
    entry.charged = record_cost + name.size();
    bytes += entry.charged;
    return &entry;
  }

  // Looks at one file of a name whose directory is watched. The file is watched before it
  // is read, so a change from then on is reported.
  void look_at(Entry &entry, FileState &state, const char *name) {
    struct stat status {};
    if (::lstat(name, &status) != 0) {
      state.known = errno == ENOENT || errno == ENOTDIR ? Known::absent : Known::unwatched;
      return;
    }
    if (S_ISLNK(status.st_mode)) {
      state.known = Known::unwatched;
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      state.known = Known::absent;
      return;
    }
    // Its own watch shows changes made through its other names (hard links) too.
    const int wd = ::inotify_add_watch(inotify.get(), name, file_events | watch_flags);
    if (wd < 0) {
      state.known = Known::unwatched;
      return;
    }
    watches[wd].entries.push_back(&entry);
    // Should the name have become a pipe since, opening it must not block the loop.
    FileDescriptor file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      // Perhaps for want of a descriptor: looked at again next time.
      release(wd, nullptr, &entry);
      return;
    }
    state.wd = wd;
    state.facts.emplace(opened);
    state.known = Known::regular;
    const std::uint64_t size = state.facts->size;
    if (size <= limits.largest_file && make_room(0, size, false, &entry)) {
      std::string held(size, '\0');
      // Bytes that do not match the size read are not kept: the answer would not add up.
      if (read_whole(file.get(), held)) {
        state.bytes = std::move(held);
        entry.charged += size;
        bytes += size;
      }
    }
    if (entry.lru == &misses) {
      unlink_lru(entry);
      push_front(files, entry);
    }
  }

  // Whether the state is known and can be trusted, looking at the file when it is not known.
  bool know(Entry &entry, FileState &state, const FileName &name) {
    if (state.known == Known::unknown) look_at(entry, state, name.c_str());
    return state.known == Known::absent || state.known == Known::regular;
  }

  static void report(CachedLookup &lookup, const FileState &state) noexcept {
    lookup.outcome = CachedLookup::Outcome::found;
    lookup.facts = &*state.facts;
    if (state.bytes) lookup.bytes = *state.bytes;
  }

  CachedLookup look_up(FileName &name, bool accepts_gzip) {
    Entry *entry = nullptr;
    if (const auto known = entries.find(name.view()); known != entries.end()) {
      entry = &known->second;
      if (entry->lru->first != entry) {
        LruList &list = *entry->lru;
        unlink_lru(*entry);
        push_front(list, *entry);
      }
    } else if (entry = add_entry(name); entry == nullptr) {
      return {};
    }
    CachedLookup lookup;
    lookup.content_type = entry->content_type;
    const std::size_t plain_size = name.size();
    // The same order as without the cache: the twin first when gzip is accepted, as it is
    // served even without its original.
    if (accepts_gzip && name.append(".gz")) {
      if (!know(*entry, entry->twin, name)) {
        name.truncate(plain_size);
        return {};
      }
      if (entry->twin.known == Known::regular) {
        report(lookup, entry->twin);
        lookup.gzip_twin = lookup.has_twin = true;
        return lookup;
      }
      name.truncate(plain_size);
    }
    if (!know(*entry, entry->plain, name)) return {};
    if (entry->plain.known != Known::regular) {
      lookup.outcome = CachedLookup::Outcome::absent;
      return lookup;
    }
    if (!accepts_gzip && name.append(".gz")) {
      const bool known = know(*entry, entry->twin, name);
      name.truncate(plain_size);
      if (!known) return {};
      lookup.has_twin = entry->twin.known == Known::regular;
    }
    // Looking at the twin may have made room by dropping others, never this entry.
    report(lookup, entry->plain);
    return lookup;
  }
};

FileCache::FileCache() noexcept : FileCache(Limits{}) {}

FileCache::FileCache(Limits limits) noexcept {
  try {
    auto state = std::make_unique<State>(limits);
    state->path.reserve(PATH_MAX);
    state->inotify = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (state->inotify) state_ = std::move(state);
  } catch (...) {
  }
}

FileCache::~FileCache() = default;

int FileCache::watch_descriptor() const noexcept { return state_ ? state_->inotify.get() : -1; }

void FileCache::on_watch_ready() noexcept {
  if (!state_) return;
  // Room for at least one event with the longest name.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t got = ::read(state_->inotify.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Empty (EAGAIN), or unreadable: then nothing known can be trusted.
      if (got < 0 && errno != EAGAIN) state_->forget_all();
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char *name = buffer + at + sizeof event;
      at += sizeof event + event.len;
      try {
        state_->on_event(event.wd, event.mask,
                         event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : std::string_view());
      } catch (...) {
        state_->forget_all();
      }
    }
  }
}

CachedLookup FileCache::look_up(FileName &name, bool accepts_gzip) noexcept {
  if (!state_) return {};
  const std::size_t plain_size = name.size();
  try {
    return state_->look_up(name, accepts_gzip);
  } catch (...) {
    name.truncate(plain_size);
    state_->forget_all();
    return {};
  }
}

FileCache::Usage FileCache::usage() const noexcept {
  if (!state_) return {};
  return {.names = state_->entries.size(),
          .misses = state_->misses.size,
          .directories = state_->directories.size(),
          .bytes = state_->bytes,
          .watches = state_->watches.size()};
}

} // namespace engine
