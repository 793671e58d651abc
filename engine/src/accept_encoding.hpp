// Reading Accept-Encoding for the one coding the file answer offers besides identity.
#pragma once

#include <string_view>

namespace engine {

/// Whether an Accept-Encoding value accepts gzip: its list holds the coding "gzip"
/// (any case) with no weight or a weight other than zero. The first "gzip" decides.
/// A wildcard does not count: a client has to name gzip to get it.
bool accepts_gzip(std::string_view header_value) noexcept;

/// Whether a weight text such as "0", "0.000", "1" or "0.5" is zero; a weight that
/// cannot be read counts as zero, so a garbled element never turns gzip on.
bool weight_is_zero(std::string_view weight) noexcept;

} // namespace engine
