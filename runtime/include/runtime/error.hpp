// The system's named errors. Errors are values: a fallible operation returns `Result<T>`.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace runtime {

/// Every error the system can return. The names are printed, so they are part of the output.
enum class Error : std::uint8_t {
  AlreadyExists,
  EmptyPath,
  OutOfMemory,
  NoSpaceLeft,
  ListenError,
  HttpSendBody,
  HttpSetContentType,
  HttpSetHeader,
  HttpParseBody,
  HttpIterParams,
  SetCookie,
  SendFile,
};

/// The enumerator's name as text, e.g. "ListenError".
std::string_view error_name(Error error) noexcept;

/// A value of type `T` or an `Error`.
template <class T = void>
using Result = std::expected<T, Error>;

} // namespace runtime
