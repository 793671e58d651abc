// The objects behind FIOBJ handles: a request's texts and its header table. They live in
// the connection that read the request, so handing them out costs no allocation.
#pragma once

#include "fio.h"
#include "request_body.hpp"
#include "request_parser.hpp"

#include <span>
#include <string_view>

namespace engine {

class Object {
public:
  enum class Kind : unsigned char { text, body, headers };

  static Object text(std::string_view text) noexcept { return Object(Kind::text, text); }
  static Object body(RequestBody &body) noexcept {
    Object o(Kind::body, {});
    o.body_ = &body;
    return o;
  }
  static Object headers(std::span<const HeaderField> fields) noexcept {
    Object o(Kind::headers, {});
    o.fields_ = fields;
    return o;
  }

  FIOBJ handle() noexcept { return reinterpret_cast<FIOBJ>(this); }
  static Object *from(FIOBJ handle) noexcept { return reinterpret_cast<Object *>(handle); }

  Kind kind() const noexcept { return kind_; }
  /// The object's text: a header table has none (empty); a body that cannot be mapped, none.
  fio_str_info_s view() noexcept;
  std::span<const HeaderField> fields() const noexcept { return fields_; }

private:
  Object(Kind kind, std::string_view text) noexcept : kind_(kind), text_(text) {}
  Kind kind_;
  std::string_view text_;
  RequestBody *body_ = nullptr;
  std::span<const HeaderField> fields_;
};

} // namespace engine
