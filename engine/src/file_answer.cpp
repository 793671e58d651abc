#include "file_answer.hpp"

#include "accept_encoding.hpp"
#include "content_types.hpp"
#include "entity_tag.hpp"
#include "file_cache.hpp"
#include "file_name.hpp"
#include "imf_date.hpp"
#include "range_header.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace engine {

bool HeaderLines::add(std::string_view name, std::string_view value) noexcept {
  std::size_t need = name.size() + 1 + value.size() + 2;
  if (need > buffer_.size() - size_) return false;
  char *at = buffer_.data() + size_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = ':';
  std::memcpy(at + name.size() + 1, value.data(), value.size());
  std::memcpy(at + name.size() + 1 + value.size(), "\r\n", 2);
  size_ += need;
  return true;
}


namespace {

// The answer's file: the name asked for, or its ".gz" twin in its place.
struct ChosenFile {
  std::string_view content_type; // of the name asked for, also when the twin goes out
  bool gzip_twin = false;        // the twin goes out
  bool has_twin = false;         // a twin exists, so the answer varies by Accept-Encoding
  std::optional<FileFacts> looked; // without the cache: from its status
  const FileFacts *cached = nullptr; // from the cache
  std::optional<std::string_view> bytes; // the whole file, held by the cache
  const FileFacts &facts() const noexcept { return cached ? *cached : *looked; }
};

bool stat_regular_file(const char *name, struct stat &status) noexcept {
  return ::stat(name, &status) == 0 && S_ISREG(status.st_mode);
}

// Looks as little as it can: a name that is not there costs one look when gzip is not
// accepted. With gzip the twin comes first, as it is served even without its original.
std::optional<ChosenFile> choose_file(FileName &name, bool gzip) noexcept {
  ChosenFile chosen;
  chosen.content_type = content_type_for_name(name.view());
  const std::size_t plain_size = name.size();
  struct stat status {};
  if (gzip && name.append(".gz")) {
    if (stat_regular_file(name.c_str(), status)) {
      chosen.gzip_twin = chosen.has_twin = true;
      chosen.looked.emplace(status);
      return chosen;
    }
    name.truncate(plain_size);
  }
  if (!stat_regular_file(name.c_str(), status)) return std::nullopt;
  chosen.looked.emplace(status);
  if (!gzip && name.append(".gz")) {
    struct stat twin_status {};
    chosen.has_twin = stat_regular_file(name.c_str(), twin_status);
    name.truncate(plain_size);
  }
  return chosen;
}

// The same choice from what the cache knows; no value: the cache knows the name is missing.
// The cache not knowing leaves the choice to the file system.
std::optional<ChosenFile> choose_known_file(FileName &name, bool gzip, FileCache &cache) noexcept {
  const CachedLookup lookup = cache.look_up(name, gzip);
  switch (lookup.outcome) {
  case CachedLookup::Outcome::absent:
    return std::nullopt;
  case CachedLookup::Outcome::found: {
    ChosenFile chosen;
    chosen.content_type = lookup.content_type;
    chosen.gzip_twin = lookup.gzip_twin;
    chosen.has_twin = lookup.has_twin;
    chosen.cached = lookup.facts;
    chosen.bytes = lookup.bytes;
    return chosen;
  }
  case CachedLookup::Outcome::unknown:
    break;
  }
  return choose_file(name, gzip);
}

// The validator lines every file answer begins with.
void add_validators(HeaderLines &headers, const FileFacts &facts) noexcept {
  headers.add("last-modified", facts.last_modified.view());
  headers.add("cache-control", "max-age=3600");
  headers.add("etag", facts.tag.view());
}

void add_representation(HeaderLines &headers, std::string_view content_type,
                        const ChosenFile &chosen) noexcept {
  headers.add("content-type", content_type);
  if (chosen.gzip_twin) headers.add("content-encoding", "gzip");
  if (chosen.has_twin) headers.add("vary", "accept-encoding");
}

// An error answer of the engine: the phrase as a plain-text body, after one line of its own
// when given.
FileAnswer error_answer(unsigned status, std::string_view phrase,
                        std::string_view first_name = {}, std::string_view first_value = {}) noexcept {
  FileAnswer answer;
  answer.status = status;
  if (!first_name.empty()) answer.headers.add(first_name, first_value);
  answer.headers.add("content-type", "text/plain");
  answer.text_body = phrase;
  answer.content_length = phrase.size();
  return answer;
}

bool is_method(const FileRequest &request, std::string_view name) noexcept {
  return request.method == name;
}

// The preconditions of RFC 9110 13.2.2 up to If-Range, for an answer that would otherwise be
// 2xx. No value: they let the answer go on.
std::optional<FileAnswer> precondition_answer(const FileRequest &request, const FileFacts &facts,
                                              const ChosenFile &chosen) noexcept {
  // The file exists, so "*" matches; tags compare strongly.
  if (request.if_match) {
    if (!if_match_matches(*request.if_match, facts.tag.view()))
      return error_answer(412, "Precondition Failed");
  } else if (request.if_unmodified_since) {
    const auto date = parse_imf_fixdate(*request.if_unmodified_since);
    if (date && facts.mtime > *date) return error_answer(412, "Precondition Failed");
  }
  const bool get_or_head = is_method(request, "GET") || is_method(request, "HEAD");
  bool not_modified = false;
  if (request.if_none_match) {
    if (!if_none_match_matches(*request.if_none_match, facts.tag.view())) return std::nullopt;
    if (!get_or_head) return error_answer(412, "Precondition Failed");
    not_modified = true;
  } else if (request.if_modified_since && get_or_head) {
    const auto date = parse_imf_fixdate(*request.if_modified_since);
    not_modified = date && facts.mtime <= *date;
  }
  if (!not_modified) return std::nullopt;
  FileAnswer answer;
  answer.status = 304;
  answer.content_length.reset();
  add_validators(answer.headers, facts);
  if (chosen.has_twin) answer.headers.add("vary", "accept-encoding");
  return answer;
}

// Range is honoured unless If-Range names another version: a different tag, or a date that
// is not the file's last modification (a tag compared strongly, a date to the second).
bool range_still_applies(const FileRequest &request, const FileFacts &facts) noexcept {
  if (!request.if_range) return true;
  if (looks_like_entity_tag(*request.if_range)) return strong_tag_matches(*request.if_range, facts.tag.view());
  const auto date = parse_imf_fixdate(*request.if_range);
  return date && *date == facts.mtime;
}

// The bytes an answer sends: from the file, or held by the cache.
struct Body {
  FileDescriptor file;
  std::optional<std::string_view> bytes;

  void give(FileAnswer &answer, std::uint64_t offset, std::uint64_t length) noexcept {
    if (bytes) {
      answer.text_body = bytes->substr(offset, length);
      return;
    }
    answer.file = std::move(file);
    answer.offset = static_cast<off_t>(offset);
    answer.length = length;
  }
};

FileAnswer range_answer(Body &body, const FileFacts &facts, const ByteRangeSpec &spec,
                        const ChosenFile &chosen) noexcept {
  char value[80];
  const auto span = fit_range(spec, facts.size);
  if (!span) {
    const int length = std::snprintf(value, sizeof value, "bytes */%" PRIu64, facts.size);
    return error_answer(416, "Range Not Satisfiable", "content-range",
                        {value, static_cast<std::size_t>(length)});
  }
  FileAnswer answer;
  answer.status = 206;
  add_validators(answer.headers, facts);
  const int length = std::snprintf(value, sizeof value, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64,
                                   span->first, span->last, facts.size);
  answer.headers.add("content-range", {value, static_cast<std::size_t>(length)});
  answer.headers.add("accept-ranges", "bytes");
  add_representation(answer.headers, chosen.content_type, chosen);
  answer.content_length = span->length();
  body.give(answer, span->first, span->length());
  return answer;
}

} // namespace

std::optional<FileAnswer> answer_file(const FileRequest &request, std::string_view prefix,
                                      std::optional<std::string_view> encoded, FileCache *cache) {
  auto name = resolve_file_name(prefix, encoded);
  if (!name) return std::nullopt;
  const bool gzip = request.accept_encoding && accepts_gzip(*request.accept_encoding);
  const auto chosen = cache ? choose_known_file(*name, gzip, *cache) : choose_file(*name, gzip);
  if (!chosen) return std::nullopt;

  if (is_method(request, "OPTIONS")) {
    if (auto refused = precondition_answer(request, chosen->facts(), *chosen)) return refused;
    FileAnswer answer;
    answer.status = 200;
    add_validators(answer.headers, chosen->facts());
    answer.headers.add("allow", "GET, HEAD");
    return answer;
  }
  const bool head = is_method(request, "HEAD");
  if (!head && !is_method(request, "GET")) return error_answer(403, "Forbidden");

  // What the cache knows needs no look: it opened the file when it looked at it, and a change
  // of its rights since would have been reported. Anything else is described from the open
  // file, so that headers and bytes agree.
  Body body{.file = {}, .bytes = chosen->bytes};
  std::optional<FileFacts> opened;
  const auto open_file = [&]() noexcept {
    // Should the name have become a pipe since the stat, opening it must not block the loop.
    body.file = FileDescriptor(::open(name->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!body.file || ::fstat(body.file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    opened.emplace(status);
    return true;
  };
  if (!chosen->cached && !open_file()) return error_answer(500, "Internal Server Error");
  // A status set before (an error page, say) is no 2xx, and preconditions do not apply to it.
  if (request.status / 100 == 2) {
    if (auto conditional = precondition_answer(request, opened ? *opened : chosen->facts(), *chosen))
      return conditional;
  }
  // A file the cache knows but does not hold is opened only when its bytes go out.
  if (!head && !body.bytes && !body.file && !open_file()) return error_answer(500, "Internal Server Error");
  const FileFacts &facts = opened ? *opened : chosen->facts();

  // Range handling is defined for GET only; HEAD answers as a GET without Range would. An
  // empty file has no byte to range over and goes out whole.
  if (!head && facts.size > 0 && request.range && range_still_applies(request, facts)) {
    if (const auto spec = parse_range_header(*request.range)) return range_answer(body, facts, *spec, *chosen);
  }

  FileAnswer answer;
  answer.status = request.status;
  add_validators(answer.headers, facts);
  add_representation(answer.headers, chosen->content_type, *chosen);
  answer.content_length = facts.size;
  if (!head) body.give(answer, 0, facts.size);
  return answer;
}

} // namespace engine
