/*
 * Turns an error code into the spelling of its enumerator, as a view of a string literal that
 * stays valid for the whole run.
 */
#include "runtime/error.hpp"

namespace runtime {

std::string_view error_name(Error error) noexcept {
  switch (error) {
  case Error::AlreadyExists: return "AlreadyExists";
  case Error::EmptyPath: return "EmptyPath";
  case Error::OutOfMemory: return "OutOfMemory";
  case Error::NoSpaceLeft: return "NoSpaceLeft";
  case Error::ListenError: return "ListenError";
  case Error::HttpSendBody: return "HttpSendBody";
  case Error::HttpSetContentType: return "HttpSetContentType";
  case Error::HttpSetHeader: return "HttpSetHeader";
  case Error::HttpParseBody: return "HttpParseBody";
  case Error::HttpIterParams: return "HttpIterParams";
  case Error::SetCookie: return "SetCookie";
  case Error::SendFile: return "SendFile";
  }
  // Reached by a value that matches no case, such as an integer cast to Error.
  return "UnknownError";
}

} // namespace runtime
