/*
 * Joins a fixed table of browsers to the folders below a home folder where each looks for
 * native-messaging manifests, and writes, judges and removes Tovrel's manifest there. connect,
 * state and disconnect all take the file's place from manifest_path, and the file on disk is the
 * only record of a connection. Callers pass the host program's path in; Install::host derives it
 * from an app tree that bundle_contents can find from the program's folder.
 */
#include "browser/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_bounded.hpp"

// TOVREL_INSTALL_PREFIX, TOVREL_EXTENSION_ID and TOVREL_EXTENSION_STORE_PAGE are settings
// of the build (the root CMakeLists.txt).

extern char** environ;

namespace tovrel::browser::install {
namespace {

// Linux keeps each browser's data below ~/.config; the bundle ids stay for the owner's
// records and the browser check, which names browsers by them.
constexpr std::array<Browser, 7> kBrowsers = {{
    {"helium", "Helium", "net.imput.helium", "net.imput.helium", "helium", "", ""},
    {"chrome", "Google Chrome", "google-chrome", "com.google.Chrome", "google-chrome", "", "com.google.Chrome"},
    {"chromium", "Chromium", "chromium", "org.chromium.Chromium", "chromium", "chromium", "org.chromium.Chromium"},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", "com.brave.Browser", "brave-browser", "brave", "com.brave.Browser"},
    {"edge", "Microsoft Edge", "microsoft-edge", "com.microsoft.edgemac", "microsoft-edge", "", "com.microsoft.Edge"},
    {"arc", "Arc", "Arc/User Data", "company.thebrowser.Browser", "arc", "", ""},
    {"vivaldi", "Vivaldi", "vivaldi", "com.vivaldi.Vivaldi", "vivaldi", "vivaldi", "com.vivaldi.Vivaldi"},
}};

constexpr std::string_view kSandboxed =
    "Tovrel works only with a browser that runs outside any sandbox and sees the files of this computer as Tovrel "
    "sees them.";
constexpr std::string_view kUseDeb = "Use Google Chrome, or Chromium from a .deb.";

// The error_code form makes a missing or unreadable path count as no folder instead of throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Equal paths component by component, so a doubled or trailing "/" does not matter.
bool same_path(const fs::path& a, const fs::path& b) {
  // "/opt//a/" and "/opt/a" both give "/", "opt", "a", because the empty last piece is dropped.
  // The comparison is on text alone: links are not followed, and a "." piece still makes a
  // difference.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part.string());
    }
    return out;
  };
  return components(a) == components(b);
}

std::optional<Unsupported> sandboxed(const fs::path& home, const Browser& browser) {
  // Without the empty check, a browser that has no snap would test the "snap" folder itself and
  // match any home that has one. The snap is reported first when both packages are there.
  if (!browser.snap.empty() && is_dir(home / "snap" / browser.snap)) return Unsupported{UnsupportedKind::Snap};
  if (!browser.flatpak.empty() && is_dir(home / ".var/app" / browser.flatpak)) return Unsupported{UnsupportedKind::Flatpak};
  return std::nullopt;
}

std::unexpected<Error> io_error(std::string text) { return fail("io", std::move(text)); }

}  // namespace

std::span<const Browser> browsers() { return kBrowsers; }

// The pointer leads into the constant table, so it stays valid for the whole run; an unknown key
// gives null.
const Browser* find(std::string_view key) {
  for (const auto& b : kBrowsers) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

fs::path Install::host() const { return contents / "MacOS" / "tovrel-browser-host"; }
fs::path Install::extension_dir() const { return contents / "Resources" / "browser-extension"; }
bool Install::is_installed_app() const { return same_path(contents, installed_contents()); }

fs::path installed_contents() { return fs::path(TOVREL_INSTALL_PREFIX) / "Tovrel.app" / "Contents"; }

std::optional<fs::path> program_dir() {
  std::error_code ec;
  const auto self = fs::canonical("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<fs::path> bundle_contents(const fs::path& program_folder) {
  fs::path folder = program_folder.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();  // a trailing "/"
  if (folder.filename() != "MacOS") return std::nullopt;
  const fs::path contents = folder.parent_path();
  // The names are compared case-sensitively, so "Tovrel.APP" is no app tree. Nothing is looked up
  // on disk.
  if (contents.filename() != "Contents" || contents.parent_path().extension() != ".app") return std::nullopt;
  return contents;
}

std::string Unsupported::explain(UnsupportedKind kind, const Browser& browser) {
  const std::string name(browser.name);
  switch (kind) {
    case UnsupportedKind::Snap:
      return "The " + name + " snap cannot start Tovrel's browser host: its confinement hides /usr/lib/tovrel. " +
             std::string(kSandboxed) + " " + std::string(kUseDeb);
    case UnsupportedKind::Flatpak:
      return "The Flatpak of " + name + " cannot start Tovrel's browser host: its sandbox hides the programs of this "
             "computer. " + std::string(kSandboxed) + " " + std::string(kUseDeb);
    case UnsupportedKind::NoPackage:
      return "Tovrel finds no packaged " + name + " that its browser check can verify. " + std::string(kUseDeb);
  }
  return {};
}

fs::path manifest_path(const fs::path& home, const Browser& browser) {
  // A browser's folder may hold a "/" itself, as in "BraveSoftware/Brave-Browser", and then adds
  // two levels.
  return home / ".config" / browser.folder / "NativeMessagingHosts" / (std::string(kHostName) + ".json");
}

std::string manifest(const fs::path& host) {
  // ordered_json keeps the order of insertion, so the alphabetical order of the keys rests on the
  // order of the assignments below.
  nlohmann::ordered_json doc;
  doc["allowed_origins"] = nlohmann::ordered_json::array({std::string("chrome-extension://") + TOVREL_EXTENSION_ID + "/"});
  doc["description"] = "Tovrel: fill logins from your Tovrel vault";
  doc["name"] = std::string(kHostName);
  doc["path"] = host.string();
  doc["type"] = "stdio";
  return doc.dump(2) + "\n";
}

// A readable manifest decides alone: Connected when it names `host`, else OtherHost. The folders
// are looked at only when there is none to read.
InstallState state(const fs::path& home, const Browser& browser, const fs::path& host) {
  std::ifstream in(manifest_path(home, browser), std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // A manifest that exists but cannot be read is treated like a missing one.
  if (!in || in.bad()) {
    // The data folder comes before the sandbox check, so a browser with a folder below ".config"
    // is NotConnected even when a snap of it is there too.
    if (is_dir(home / ".config" / browser.folder)) return NotConnected{};
    if (auto confined = sandboxed(home, browser)) return *confined;
    return NoBrowser{};
  }
  // Stays empty for broken JSON, a document that is no object, or a "path" that is no text, and an
  // empty path never counts as connected.
  std::string path;
  const auto doc = json::parse_or_discarded(text.str());
  if (doc.is_object()) {
    const auto it = doc.find("path");
    if (it != doc.end() && it->is_string()) path = it->get<std::string>();
  }
  if (!path.empty() && same_path(path, host)) return Connected{};
  return OtherHost{path};
}

// The text goes to a temporary file in the same folder, is synced, and is then renamed over the
// target. A browser reading meanwhile finds the old manifest or the whole new one, never half of
// it. The sync comes before the rename so that a crash does not leave the final name on unwritten
// data.
Result<fs::path> connect(const fs::path& home, const Browser& browser, const fs::path& host) {
  const fs::path target = manifest_path(home, browser);
  if (!target.has_parent_path()) return io_error("the manifest has no folder");
  std::error_code ec;
  // Creates the browser's data folder too if it is missing, so state answers NotConnected, not
  // NoBrowser, after a later disconnect.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return io_error(ec.message());
  const fs::path temp = target.string() + ".tmp";
  fs::remove(temp, ec);  // a leftover of a failed connect; its absence is fine
  // O_EXCL refuses an existing name, links included, which is why the leftover has to be removed
  // first. The umask narrows 0666.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(std::strerror(errno));
  const std::string text = manifest(host);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // Saved before close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return io_error(why);
    }
    // A write may take only part of the text; of 400 bytes with 150 taken, the next turn writes
    // the other 250.
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return io_error(std::strerror(errno));
  fs::rename(temp, target, ec);
  if (ec) return io_error(ec.message());
  return target;
}

Result<bool> disconnect(const fs::path& home, const Browser& browser) {
  // Removes the manifest whichever host it names, and leaves the folders in place.
  if (::unlink(manifest_path(home, browser).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return io_error(std::strerror(errno));
}

Status open_store_page(const Browser& browser) {
  const std::string program(browser.program);
  const std::string page = TOVREL_EXTENSION_STORE_PAGE;
  // posix_spawnp wants non-const pointers but does not change the texts. Both strings must outlive
  // the call, so they are named locals.
  std::array<char*, 3> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(page.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The null device keeps the browser off the caller's own standard streams.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno. Success means that the browser
  // was started, not that the page was shown.
  if (rc != 0) return io_error(std::strerror(rc));
  // A browser that was not running keeps running: it is reaped whenever it ends.
  std::thread([pid] {
    // Without a wait the ended browser would stay a zombie; the detached thread does it so the
    // caller need not block. It captures the pid by value because this function has returned by
    // then.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tovrel::browser::install
