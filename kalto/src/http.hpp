// HTTP status codes by name.
#pragma once

#include <cstdint>

namespace kalto::http {

/// The registered HTTP status codes, named after their reason phrases.
/// `continue_` carries a trailing underscore because `continue` is a keyword.
enum class StatusCode : std::uint16_t {
  // Each value is the number itself, so Request::setStatus needs no lookup table: it widens the
  // enumerator to 64 bits and stores it, and not_found reaches the engine's handle as 404.
  continue_ = 100,
  switching_protocols = 101,
  processing = 102,
  early_hints = 103,
  ok = 200,
  created = 201,
  accepted = 202,
  non_authoritative_information = 203,
  no_content = 204,
  reset_content = 205,
  partial_content = 206,
  multi_status = 207,
  already_reported = 208,
  // The codes have gaps, so every enumerator spells out its value. Left implicit, this one would
  // take the previous value plus one, 209 instead of 226.
  im_used = 226,
  multiple_choices = 300,
  moved_permanently = 301,
  found = 302,
  see_other = 303,
  not_modified = 304,
  use_proxy = 305,
  unused = 306,
  temporary_redirect = 307,
  permanent_redirect = 308,
  bad_request = 400,
  unauthorized = 401,
  payment_required = 402,
  forbidden = 403,
  not_found = 404,
  method_not_allowed = 405,
  not_acceptable = 406,
  proxy_authentication_required = 407,
  request_timeout = 408,
  conflict = 409,
  gone = 410,
  length_required = 411,
  precondition_failed = 412,
  payload_too_large = 413,
  uri_too_long = 414,
  unsupported_media_type = 415,
  range_not_satisfiable = 416,
  expectation_failed = 417,
  im_a_teapot = 418,
  // Another jump: 419 and 420 have no name here, so code that walks the range by counting would
  // meet values without an enumerator.
  misdirected_request = 421,
  unprocessable_content = 422,
  locked = 423,
  failed_dependency = 424,
  too_early = 425,
  upgrade_required = 426,
  precondition_required = 428,
  too_many_requests = 429,
  request_header_fields_too_large = 431,
  unavailable_for_legal_reasons = 451,
  internal_server_error = 500,
  not_implemented = 501,
  bad_gateway = 502,
  service_unavailable = 503,
  gateway_timeout = 504,
  http_version_not_supported = 505,
  variant_also_negotiates = 506,
  insufficient_storage = 507,
  loop_detected = 508,
  not_extended = 510,
  network_authentication_required = 511,
};

// The highest code, 511, needs nine bits and would not fit in 8, whose limit is 255. Changing the
// enum's underlying type breaks the build here.
static_assert(sizeof(StatusCode) == 2, "status codes are stored in 16 bits");

} // namespace kalto::http
