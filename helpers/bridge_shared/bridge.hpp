// What tovrel-credential-bridge and the AutoFill logic share: the constants both sides
// agree on, the frame format of the "cp.sock" socket (a 4-byte big-endian length, then one
// JSON body), small socket helpers, and the check that the process at the other end of a
// socket (or the parent) is a given program of this very app tree.
// Thread-safe (the real paths of our install paths are kept under a lock); a FrameReader
// belongs to one connection.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "helpers/process_identity.hpp"

namespace tovrel::helpers::bridge {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kAppIdentifier = "com.ostrun.tovrel";
inline constexpr std::string_view kExtensionIdentifier = "com.ostrun.tovrel.autofill";
inline constexpr std::string_view kBridgeIdentifier = "com.ostrun.tovrel.credential-bridge";
inline constexpr std::string_view kExtensionPathInApp = "/Contents/PlugIns/TovrelAutoFill.appex";
inline constexpr std::string_view kBridgePathInApp = "/Contents/MacOS/tovrel-credential-bridge";
inline constexpr std::string_view kSocketDirectoryName = "bridge";
inline constexpr std::string_view kSocketName = "cp.sock";
inline constexpr std::size_t kMaxSocketPathBytes = 103;
inline constexpr std::size_t kMaxRequestBytes = 131'072;
inline constexpr std::size_t kMaxResponseBytes = 1'048'576;
inline constexpr std::chrono::seconds kRequestTimeout{180};

// The signing team of every program of the system (a build setting).
std::string_view team_identifier();
// The team's app group, whose container holds the socket.
std::string app_group();
// The stand-in of the app-group container: the group folder of common/paths.hpp; none
// without a home folder.
std::optional<std::string> app_group_container();

enum class FrameError { too_large, empty, trailing_bytes };

Expected<Bytes, FrameError> encode_frame(std::string_view body, std::size_t limit);

class FrameReader {
 public:
  explicit FrameReader(std::size_t max) : max_(max) {}
  // The body once the frame is whole; nothing while more bytes are needed.
  Expected<std::optional<std::string>, FrameError> append(std::string_view bytes);

 private:
  std::size_t max_;
  std::string buffer_;
  std::optional<std::size_t> expected_;
  std::optional<std::string> body_;
};

std::optional<std::string> bridge_socket_path(const std::string& container);
std::optional<sockaddr_un> unix_address(const std::string& path);
// No SIGPIPE on writes and the send timeout; failures are ignored. Sockets are made
// close-on-exec where they are opened (connect_unix, the bridge's accept).
void prepare_socket(int fd, int send_timeout_seconds);
bool write_all(int fd, std::string_view bytes);
// One read: the bytes (empty at the end of the stream), or nothing on an error.
std::optional<std::string> read_some(int fd, std::size_t count);
// A connected local stream socket, or -1.
int connect_unix(const std::string& path);

// A failed check of another program, as a sentence.
struct CodeCheckError {
  std::string message;
};

struct CheckedCode {
  pid_t pid = 0;
  std::string identifier;
  std::string team;
  std::string path;
};

// This program's own executable when it is installed as ours; its team is the build's.
Expected<std::string, CodeCheckError> own_executable();
Expected<std::string, CodeCheckError> own_team();
// The whole check of a running process: its executable is the program of `identifier`,
// installed as ours, whose code lies at `expected_path`, and it is still the same process.
Expected<CheckedCode, CodeCheckError> check_code(const ProcessToken& token, std::string_view identifier,
                                                 std::string_view team, const std::string& expected_path);
// The same for the peer of a connected socket: pid and uid from SO_PEERCRED (the uid the
// kernel recorded at connect time), start time from /proc.
Expected<CheckedCode, CodeCheckError> check_socket_peer(int fd, std::string_view identifier, std::string_view team,
                                                        const std::string& expected_path);

}  // namespace tovrel::helpers::bridge

namespace tovrel::helpers::bridge {

// Canonical standard base64 of 1 to `max` bytes: padded, no other characters, and the
// text is exactly what encoding the bytes again gives (so unused bits are zero).
std::optional<Bytes> wire_bytes(std::string_view text, std::size_t max);

}  // namespace tovrel::helpers::bridge
