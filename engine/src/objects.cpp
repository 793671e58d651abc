/*
 * Turns an FIOBJ handle back into its Object and hands out that object's text without copying, so
 * the result is good only while the bytes behind it stay in place.
 */
#include "objects.hpp"

namespace engine {
namespace {

fio_str_info_s view_of(std::string_view text) noexcept {
  static char empty[1] = {};
  // An empty view may hold a null pointer.
  char *data = text.data() != nullptr ? const_cast<char *>(text.data()) : empty;
  return {text.size(), text.size(), data};
}

} // namespace

fio_str_info_s Object::view() noexcept {
  switch (kind_) {
  case Kind::text: return view_of(text_);
  case Kind::body: {
    auto text = body_->text();
    if (!text) return {0, 0, nullptr};
    return view_of(*text);
  }
  case Kind::headers: return view_of({});
  }
  return {0, 0, nullptr};
}

} // namespace engine

extern "C" fio_str_info_s fiobj_obj2cstr(FIOBJ o) {
  if (o == 0) {
    static char null_text[] = "null";
    return {4, 4, null_text};
  }
  return engine::Object::from(o)->view();
}
