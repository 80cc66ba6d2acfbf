// The files behind local server sockets: the private folder a socket lives in, the
// leftover socket file of a server that is gone, the Unix address of a path, the uid of a
// connected peer and the wait for a request line's next bytes. Shared by every server that listens on a
// Unix socket, so they check their folders and peers the same way. Thread-safe (no state).
#pragma once

#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::socket_files {

// The socket's folder exists as a real directory of this user with no group or other
// permission bits; a missing one is made with its parents and given mode 0700.
Status prepare_directory(const std::filesystem::path& socket_path);
// Removes a socket file that nothing listens on; refuses a live socket or any other file.
Status remove_stale_socket(const std::filesystem::path& socket_path);
// A listening Unix stream socket at `path` that is never there with a mode other than 0600:
// bound at a staged name in a private folder beside it, set to 0600, then renamed into
// place. Errors: code "mode" when the mode cannot be set, "io" otherwise.
Result<files::UniqueFd> bind_private(const std::filesystem::path& path);
// The address of a path, or none when it does not fit in sun_path.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path);
// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);
// Waits until `fd` has something to read (or has ended) before `deadline`: the whole-line
// deadline of the servers, inside which the socket's own read time-out stays. False, with
// errno set (ETIMEDOUT when the time is up), otherwise.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace tovrel::socket_files
