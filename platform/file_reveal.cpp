#include "platform/file_reveal.hpp"

#include "platform/opener.hpp"

namespace tovrel::platform {
namespace {

class XdgReveal final : public FileReveal {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    return spawn_xdg_open(folder.string(), "tovrel-file-reveal");
  }
};

}  // namespace

std::shared_ptr<FileReveal> system_file_reveal() { return std::make_shared<XdgReveal>(); }

}  // namespace tovrel::platform
