/*
 * Passes text between string views and engine objects without copying, so each result lives only
 * as long as its source.
 */
#include <kalto/util.hpp>

namespace kalto::util {

const char *toCharPtr(std::string_view s) noexcept { return s.data(); }

std::optional<std::string_view> fio2str(FIOBJ o) noexcept {
  if (o == 0) return std::nullopt;
  fio_str_info_s view = fiobj_obj2cstr(o);
  if (view.data == nullptr) return std::nullopt;
  return std::string_view(view.data, view.len);
}

} // namespace kalto::util
