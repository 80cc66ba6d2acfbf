/*
 * Provides the framing, socket and process checks for a local request channel. encode_frame writes
 * a length-prefixed body and a FrameReader rebuilds one from pieces of a stream, while read_some
 * and write_all move the bytes. check_code and check_socket_peer differ in where the process token
 * comes from and meet in check_code_of, which compares the running executable with the installed
 * one and then confirms that the process is still the same.
 */
#include "helpers/bridge_shared/bridge.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/paths.hpp"

#ifndef TOVREL_TEAM_ID
// Used when the build defines no team. own_team returns this value and check_code_of compares the
// team it is given with it.
#define TOVREL_TEAM_ID "TOVRELTEAM"
#endif

namespace tovrel::helpers::bridge {

std::string_view team_identifier() { return TOVREL_TEAM_ID; }

std::string app_group() { return std::string(team_identifier()) + "." + std::string(kAppIdentifier); }

std::optional<std::string> app_group_container() {
  // Without a data home there is no base for the group folder, so this is tested before group_dir
  // is called.
  if (!paths::data_home()) return std::nullopt;
  return paths::group_dir().string();
}

Expected<Bytes, FrameError> encode_frame(std::string_view body, std::size_t limit) {
  if (body.empty()) return std::unexpected(FrameError::empty);
  // The second test counts when limit is above what 32 bits can hold, where the cast below would
  // cut the length short.
  if (body.size() > limit || body.size() > 0xFFFF'FFFFu) return std::unexpected(FrameError::too_large);
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 258 bytes gets the prefix 0, 0, 1, 2.
  Bytes frame = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Works in two stages, first the 4 length bytes and then the body, and may be fed pieces of
// whatever size. Bytes beyond the announced body are an error, because a stream carries one frame.
// Once whole, the body is returned again for empty input.
Expected<std::optional<std::string>, FrameError> FrameReader::append(std::string_view bytes) {
  if (body_) {
    if (!bytes.empty()) return std::unexpected(FrameError::trailing_bytes);
    return body_;
  }
  buffer_.append(bytes);
  if (!expected_) {
    if (buffer_.size() <= 3) return std::optional<std::string>();
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    // The bytes are read as unsigned, since a plain char of 0x80 or more could be negative and
    // spoil the sum. The prefix 0, 0, 1, 2 gives 258.
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (n == 0) return std::unexpected(FrameError::empty);
    // Checked as soon as the prefix is known, before the reader waits for a body of that size.
    if (n > max_) return std::unexpected(FrameError::too_large);
    expected_ = n;
    // Drops the prefix, so that from here on the buffer holds body bytes alone and its size
    // compares directly with expected_.
    buffer_.erase(0, 4);
  }
  if (buffer_.size() > *expected_) return std::unexpected(FrameError::trailing_bytes);
  if (buffer_.size() < *expected_) return std::optional<std::string>();
  body_ = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return body_;
}

std::optional<std::string> bridge_socket_path(const std::string& container) {
  std::string path = container + "/" + std::string(kSocketDirectoryName) + "/" + std::string(kSocketName);
  if (path.size() > kMaxSocketPathBytes) return std::nullopt;
  return path;
}

std::optional<sockaddr_un> unix_address(const std::string& path) {
  // The strict comparison with sun_path leaves room for the final zero byte, which comes from the
  // zeroed structure and is not copied. The path must not be empty, as an empty name has another
  // meaning for Linux sockets.
  if (path.empty() || path.size() > kMaxSocketPathBytes || path.size() >= sizeof(sockaddr_un::sun_path))
    return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void prepare_socket(int fd, int send_timeout_seconds) {
  timeval timeout{send_timeout_seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Linux has no per-socket SIGPIPE switch; every write passes MSG_NOSIGNAL instead.
}

// send may take part of the bytes, so the loop drops what was sent and goes on. False can
// therefore mean that some bytes have gone out already, for example when the send timeout expires
// midway.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // send works on sockets alone. For a pipe or file it fails with ENOTSOCK and the same bytes go
    // through write, which has no MSG_NOSIGNAL, so there the caller has to deal with SIGPIPE.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_some(int fd, std::size_t count) {
  // One scratch buffer per thread: a fresh zeroed 128 KiB for every read of a small frame
  // cost more than the read itself.
  thread_local std::vector<char> scratch;
  // The buffer grows to the largest count asked for and keeps that size, while read is still
  // limited to count.
  if (scratch.size() < count) scratch.resize(count);
  for (;;) {
    const ssize_t n = ::read(fd, scratch.data(), count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    std::string bytes(scratch.data(), static_cast<std::size_t>(n));
    ::explicit_bzero(scratch.data(), static_cast<std::size_t>(n));  // an answer may carry a password
    return bytes;
  }
}

int connect_unix(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A failure of any kind gives -1, so a caller cannot tell a missing path from one where nobody
  // listens.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The pid and uid the kernel recorded when the peer connected.
std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return cred;
}

// The check of check_code, with the token read again through the files it was first read from.
Expected<CheckedCode, CodeCheckError> check_code_of(const ProcessTokenFiles& files, const ProcessToken& token,
                                                    std::string_view identifier, std::string_view team,
                                                    const std::string& expected_path) {
  // The app hides its executable link (it is not dumpable); its claim stands in for it.
  const ExeResult code = identifier == kAppIdentifier ? app_process_executable(token.pid) : process_executable(token.pid);
  if (code.error != 0)
    return std::unexpected(
        CodeCheckError{"The code of the other process is not available (" + std::to_string(code.error) + ")."});
  auto shape = program_shape(identifier);
  if (!shape) return std::unexpected(CodeCheckError{"The requirement cannot be built."});
  // The slash makes the whole file name count: for a program named "tool", "/x/tool" matches and
  // "/x/mytool" does not.
  const bool named = code.path.ends_with("/" + std::string(shape->executable_name));
  if (team != team_identifier() || !named || installed_program_fault(code.path))
    return std::unexpected(
        CodeCheckError{"The other process is not " + std::string(identifier) + " of the Tovrel team (1)."});
  // The very file inside this app, by device and inode, not a file of the same name elsewhere.
  auto expected = installed_real_path(expected_path);
  // For a bundle the expected path is its folder and the program lies inside it. Otherwise the
  // path is the program itself. This dereferences expected, so it may be called only after the
  // test for an empty value, which the condition below makes first.
  const auto executable = [&] {
    if (!shape->bundle) return *expected;
    return *expected + "/Contents/MacOS/" + std::string(shape->executable_name);
  };
  if (!expected || !runs_installed(code, executable()))
    return std::unexpected(CodeCheckError{"The other process is not the copy of " + std::string(identifier) +
                                          " inside this Tovrel app."});
  // The pid must still name the process whose code was looked at.
  auto again = files.start_time();
  // A reused pid would have another start time. This comes last so that it covers the lookups
  // above.
  if (!again || *again != token.start_time)
    return std::unexpected(CodeCheckError{"The peer process does not match its audit token."});
  return CheckedCode{token.pid, std::string(identifier), std::string(team), *expected};
}

}  // namespace

Expected<std::string, CodeCheckError> own_executable() {
  const ExeResult own = process_executable(::getpid());
  if (own.error != 0) return std::unexpected(CodeCheckError{"This program cannot check its own signature."});
  if (own.path.empty()) return std::unexpected(CodeCheckError{"This program cannot read its own signature."});
  return own.path;
}

Expected<std::string, CodeCheckError> own_team() {
  // The team is a build constant, so it is given out only after the installed file has passed its
  // check.
  auto own = own_executable();
  if (!own) return std::unexpected(own.error());
  // A program that others could rewrite vouches for nobody.
  if (installed_program_fault(*own))
    return std::unexpected(CodeCheckError{"This program has no team signature, so it cannot check another program."});
  return std::string(team_identifier());
}

Expected<CheckedCode, CodeCheckError> check_code(const ProcessToken& token, std::string_view identifier,
                                                 std::string_view team, const std::string& expected_path) {
  const ProcessTokenFiles files(token.pid);
  return check_code_of(files, token, identifier, team, expected_path);
}

Expected<CheckedCode, CodeCheckError> check_socket_peer(int fd, std::string_view identifier, std::string_view team,
                                                        const std::string& expected_path) {
  auto cred = peer_credentials(fd);
  // Without credentials pid 0 is a placeholder, and start_time is then not asked.
  const ProcessTokenFiles files(cred ? cred->pid : 0);
  auto started = cred ? files.start_time() : std::nullopt;
  if (!started) return std::unexpected(CodeCheckError{"The audit token of the peer is not available."});
  // The uid the kernel recorded at connect time is the one that counts.
  const ProcessToken token{cred->pid, *started, cred->uid};
  // SO_PEERCRED gives pid 0 for a peer outside this pid namespace, and pid 1 is no program of the
  // app.
  if (token.pid < 2) return std::unexpected(CodeCheckError{"The peer process does not match its audit token."});
  if (token.effective_uid != ::geteuid()) return std::unexpected(CodeCheckError{"The peer runs as another user."});
  return check_code_of(files, token, identifier, team, expected_path);
}

}  // namespace tovrel::helpers::bridge

#include "common/codec.hpp"

namespace tovrel::helpers::bridge {

std::optional<Bytes> wire_bytes(std::string_view text, std::size_t max) {
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0) return std::nullopt;
  // Rejects oversized text before decoding. Padding can make the result up to 2 bytes shorter than
  // n / 4 * 3, hence max + 2. With max 16, 24 characters give 18 and pass, while 28 give 21 and
  // fail.
  if (n / 4 * 3 > max + 2) return std::nullopt;
  auto decoded = codec::base64_decode(text);
  // The exact size is known only now: 24 characters with one padding sign decode to 17 bytes,
  // which is still too many for a max of 16.
  if (!decoded || decoded->empty() || decoded->size() > max) return std::nullopt;
  // Different texts can decode to the same bytes when unused bits are set: "QQ==" and "QR==" both
  // hold the byte 0x41, and only the first survives this comparison.
  if (codec::base64_encode(*decoded) != text) return std::nullopt;
  return decoded;
}

}  // namespace tovrel::helpers::bridge
