/*
 * Looks up xdg-open first and reports a failed lookup as the system's text for ENOENT; otherwise
 * the result of start_detached, success or error, goes back to the caller unchanged.
 */
#include "platform/opener.hpp"

#include <cerrno>
#include <cstring>

#include "platform/detached_program.hpp"
#include "platform/program_path.hpp"

namespace tovrel::platform {
namespace {

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    const auto program = find_program("xdg-open");
    if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
    return start_detached(*program, target, "tovrel-opener");
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace tovrel::platform
