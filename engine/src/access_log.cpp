/*
 * Collects access-log lines in a string owned by the caller and later writes them to standard
 * error. CRLF is what separates the lines in that string, so the writer finds them again by
 * searching for it. Escaping keeps CR and LF out of the request's own texts; the peer and date are
 * added as they are.
 */
#include "access_log.hpp"

#include "answer_head.hpp"

#include <cerrno>
#include <unistd.h>

namespace engine {
namespace {

constexpr std::string_view line_end = "\r\n";

void append_escaped(std::string &out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    // The unsigned value keeps bytes above 0x7f from becoming negative table indexes; a line feed,
    // 0x0a, comes out as \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && c != '"' && c != '\\') {
      out += c;
    } else {
      const char escape[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
      out.append(escape, 4);
    }
  }
}

} // namespace

bool append_access_log_line(const AccessLogEntry &entry, std::string &lines) noexcept {
  const std::size_t before = lines.size();
  try {
    lines += entry.peer;
    lines += " - - [";
    lines += entry.date;
    lines += "] \"";
    append_escaped(lines, entry.method);
    lines += ' ';
    append_escaped(lines, entry.path);
    lines += ' ';
    append_escaped(lines, entry.version);
    lines += "\" ";
    lines += number_text(entry.status).view();
    lines += ' ';
    if (entry.length == 0) {
      lines += "--";
    } else {
      lines += number_text(entry.length).view();
      lines += 'b';
    }
    lines += ' ';
    lines += number_text(entry.milliseconds).view();
    lines += "ms";
    lines += line_end;
  } catch (...) {
    // Shrinking needs no memory, so a half-built line can be removed without a second failure.
    lines.resize(before);
    return false;
  }
  return true;
}

void write_access_log_lines(std::string &lines) noexcept {
  std::string_view rest = lines;
  while (!rest.empty()) {
    const std::size_t end = rest.find(line_end);
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + line_end.size());
    // Only an interrupted call is repeated; after another error the loop moves on to the next
    // line.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    rest.remove_prefix(line.size());
  }
  lines.clear();
}

} // namespace engine
