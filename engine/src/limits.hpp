// The engine's limits and defaults, in one place: what a zero in the settings stands for,
// and the sizes the engine works with.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>

namespace engine::limits {

/// The request line plus all header names and values.
inline constexpr std::size_t default_max_header_size = 32768;
inline constexpr std::size_t default_max_body_size = 52428800;
/// More header fields than this: 431.
inline constexpr std::size_t max_header_fields = 128;
inline constexpr unsigned default_timeout_seconds = 40;
inline constexpr unsigned default_ws_timeout_seconds = 40;
inline constexpr std::size_t default_ws_max_msg_size = 262144;

/// Descriptors the engine keeps for itself out of the open-file limit.
inline constexpr std::size_t reserved_descriptors = 64;
/// The open-file limit is raised towards the hard limit, at most to this.
inline constexpr std::size_t most_open_files = 131072;

/// A client's address as the access log writes it: an IPv6 address, or a Unix socket's path.
inline constexpr std::size_t peer_text_capacity = sizeof(sockaddr_un::sun_path);

/// A connection's read buffer while a head arrives; pooled by the loop.
inline constexpr std::size_t read_buffer_size = 16 * 1024;
/// The read buffer's bound while a body arrives.
inline constexpr std::size_t body_read_buffer_size = 64 * 1024;
/// Bodies up to this size stay in memory; larger ones go to an unnamed temporary file.
inline constexpr std::size_t body_memory_size = 64 * 1024;
/// Pipelined answers are held back and sent together up to this many bytes...
inline constexpr std::size_t batch_bytes = 64 * 1024;
/// ...and this many answers.
inline constexpr std::size_t batch_answers = 32;
/// The most a file answer hands to one sendfile call.
inline constexpr std::size_t file_piece = 1 << 20;

/// How long a closing connection reads and drops what the client still sends.
inline constexpr auto linger_time = std::chrono::seconds(2);
/// How long answers going out may take once the engine is asked to stop.
inline constexpr auto stop_grace = std::chrono::milliseconds(150);

} // namespace engine::limits
