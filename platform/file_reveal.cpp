/*
 * Looks up xdg-open on each reveal and starts it detached on the folder that holds the file,
 * passing any start error back to the caller.
 */
#include "platform/file_reveal.hpp"

#include <cerrno>
#include <cstring>

#include "platform/detached_program.hpp"
#include "platform/program_path.hpp"

namespace tovrel::platform {
namespace {

class XdgReveal final : public FileReveal {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    const auto program = find_program("xdg-open");
    if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
    std::filesystem::path folder = file.parent_path();
    // A bare name such as work.db has an empty parent path, which stands for the current folder.
    if (folder.empty()) folder = ".";
    return start_detached(*program, folder.string(), "tovrel-file-reveal");
  }
};

}  // namespace

std::shared_ptr<FileReveal> system_file_reveal() { return std::make_shared<XdgReveal>(); }

}  // namespace tovrel::platform
