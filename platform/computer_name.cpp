/*
 * Supplies the computer's display name from a machine-info file and its network name from
 * gethostname, and keeps the process-wide source for the display name. computer_name_source()
 * creates the machine-info source on first request unless install_computer_name() has already put
 * another in place, both under one lock. Callers receive their own shared_ptr, so a source they
 * hold outlives a later install. The text of the file is not kept here: a read() asks for it
 * again.
 */
#include "platform/computer_name.hpp"

#include <mutex>

#include <unistd.h>
#include <string_view>
#include <utility>

#include "common/files.hpp"

namespace tovrel::platform {
namespace {

// machine-info is a shell-style assignment list; a value may be quoted and escaped.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // In double quotes a backslash yields the character after it, so "a\"b" becomes a"b; in
      // single quotes it stays as it is, as does a lone one at the end.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

class MachineInfoName final : public ComputerName {
 public:
  explicit MachineInfoName(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> read() const override {
    static constexpr std::size_t kMaxBytes = 64 * 1024;
    auto text = files::read_text_file(file_, kMaxBytes, /*refuse_symlink=*/false);
    if (!text) return std::nullopt;
    static constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    std::string_view rest = *text;
    std::optional<std::string> found;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // Without the npos case, npos + 1 would wrap to 0 and the loop would see the same last line
      // forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // No early exit: a later assignment replaces an earlier one, as in a shell.
      if (line.starts_with(kKey)) found = unquote(line.substr(kKey.size()));
    }
    return found;
  }

 private:
  std::filesystem::path file_;
};

class FixedName final : public ComputerName {
 public:
  explicit FixedName(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> read() const override { return name_; }

 private:
  std::string name_;
};

std::mutex& source_mutex() {
  // Left allocated on purpose, so code that runs during static destruction can still lock it.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const ComputerName>& installed() {
  static auto* source = new std::shared_ptr<const ComputerName>;
  return *source;
}

}  // namespace

std::shared_ptr<const ComputerName> system_computer_name() { return machine_info_name("/etc/machine-info"); }

std::shared_ptr<const ComputerName> machine_info_name(std::filesystem::path file) {
  return std::make_shared<MachineInfoName>(std::move(file));
}

std::optional<std::string> local_host_name() {
  char name[256] = {};
  // The length leaves out the last, zeroed byte, so even a cut-off name ends in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::shared_ptr<const ComputerName> fixed_computer_name(std::string name) {
  return std::make_shared<FixedName>(std::move(name));
}

std::shared_ptr<const ComputerName> computer_name_source() {
  std::lock_guard lock(source_mutex());
  // Also runs after a null source was installed, which brings the system's source back.
  if (!installed()) installed() = system_computer_name();
  return installed();
}

void install_computer_name(std::shared_ptr<const ComputerName> source) {
  std::lock_guard lock(source_mutex());
  installed() = std::move(source);
}

}  // namespace tovrel::platform
