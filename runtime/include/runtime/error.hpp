// The system's named errors. Errors are values: a fallible operation returns `Result<T, E>`,
// where E is an error set, an enum whose names are printed and so are part of the output.
//
// An error set names its enumerators through `error_names(E)`, found by argument-dependent
// lookup, which returns them in enumerator order; `error_name`, `fail` and `pass` then take it.
// Each module declares the set of what it can return: the program-wide one is `Error` below,
// the layer's send operations have `kalto::request::Error`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace runtime {

/// What start-up can return: the router's errors (AlreadyExists, EmptyPath, OutOfMemory) and
/// the listener's (NoSpaceLeft, ListenError).
enum class Error : std::uint8_t {
  AlreadyExists,
  EmptyPath,
  OutOfMemory,
  NoSpaceLeft,
  ListenError,
};

inline constexpr std::array<std::string_view, 5> error_names_in_order{
    "AlreadyExists", "EmptyPath", "OutOfMemory", "NoSpaceLeft", "ListenError",
};

constexpr std::span<const std::string_view> error_names(Error) noexcept { return error_names_in_order; }

/// An enum that names its enumerators through `error_names`.
template <class E>
concept ErrorSet = std::is_enum_v<E> && requires(E error) {
  { error_names(error) } -> std::convertible_to<std::span<const std::string_view>>;
};

/// The enumerator's name as text, e.g. "ListenError"; "UnknownError" for a value outside the set.
template <ErrorSet E>
constexpr std::string_view error_name(E error) noexcept {
  std::span<const std::string_view> names = error_names(error);
  auto index = static_cast<std::size_t>(std::to_underlying(error));
  return index < names.size() ? names[index] : std::string_view("UnknownError");
}

/// A value of type `T` or an error of the set `E`.
template <class T = void, class E = Error>
using Result = std::expected<T, E>;

} // namespace runtime
