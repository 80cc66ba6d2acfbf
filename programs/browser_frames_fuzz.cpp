// libFuzzer flags: -max_len=140000
// What a browser may write to the native-messaging host: frames are read within their
// limit, and every request the host answers itself gets a well-formed JSON answer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "browser/relay_frame.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "programs/browser_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel::browser::relay;
  const int fd = ::memfd_create("browser-frames", 0);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  Watch watch;
  const ParentCheck refuse = [] { return std::expected<void, Refusal>(std::unexpected(Refusal{"unsupported", "no"})); };
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = read_frame(fd);
    if (!frame || std::holds_alternative<EndOfInput>(*frame)) break;
    const auto& body = std::get<tovrel::SecretBytes>(*frame);
    if (body.size() > kMaxFrameBytes) std::abort();
    const auto reply = answer(body.bytes(), "/nonexistent/tovrel/browser.sock", refuse, watch);
    if (!tovrel::json::is_json_text(reply.view())) std::abort();
  }
  ::close(fd);
  return 0;
}
