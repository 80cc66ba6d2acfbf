/*
 * Does the updater's work on the system: downloads with curl, unpacks with tar, copies with cp,
 * and inspects the unpacked app. A command built by tool goes to run, which drains both pipes on
 * threads and enforces a time limit; run_ok also turns a bad exit into a message. Failures travel
 * back as text in an Outcome. The archive's signature is checked in attach, while verify_signature
 * and assess look at the tree that came out of it. These steps do not call one another, so the
 * caller must keep them in order and before copy_app.
 */
#include "app/update/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel::desktop::update::system {

namespace {

using broker::exec::Child;
using broker::exec::PreparedCommand;
using Clock = std::chrono::steady_clock;

// A std::unexpected converts to an Outcome whatever its value type, so one helper serves methods
// with different results.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

std::string decode(std::span<const std::uint8_t> bytes) {
  return tovrel::text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string trimmed_text(std::span<const std::uint8_t> bytes) {
  return std::string(tovrel::text::trim_white_space(decode(bytes)));
}

// A file that is missing counts as length 0, which download relies on while curl has not created
// its output yet.
std::uint64_t length_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Both output pipes of a started tool, read on threads of their own.
class Readers {
 public:
  // Both threads start here, before anyone waits for the child. If one pipe were left unread, a
  // tool that fills it would block and not exit.
  Readers(Child& child, std::size_t stdout_limit)
      : out_fd_(child.take_stdout()), err_fd_(child.take_stderr()),
        out_([this, stdout_limit] { out_bytes_ = read_limited(out_fd_, stdout_limit); }),
        err_([this] { err_bytes_ = read_limited(err_fd_, kStderrLimit); }) {}
  ~Readers() { join(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The child's tree must be ended first, so that both pipes reach their end.
  void join() {
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }
  std::vector<std::uint8_t>& out() { return out_bytes_; }
  std::string err() { return trimmed_text(err_bytes_); }

 private:
  int out_fd_;
  int err_fd_;
  std::vector<std::uint8_t> out_bytes_;
  std::vector<std::uint8_t> err_bytes_;
  // The threads are declared last because members are initialised in this order: the descriptors
  // and byte vectors must exist before a thread uses them.
  std::thread out_;
  std::thread err_;
};

// The app's "Contents/Info.json", which must be one JSON object.
Outcome<json::Json> read_info(const fs::path& app) {
  auto text = files::read_text_file(app / "Contents" / "Info.json", kInfoFileLimit);
  if (!text) return failure(text.error().message);
  auto doc = json::parse_strict(*text);
  if (!doc) return failure(doc.error().message);
  if (!doc->is_object()) return failure("it is not a JSON object");
  return std::move(*doc);
}

std::optional<std::string> info_text(const json::Json& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each entry of the tree, not following links; `check` answers a detail for a fault.
Outcome<void> walk(const fs::path& root, const std::function<std::optional<std::string>(const fs::path&)>& check) {
  std::error_code ec;
  // The iterator yields what is below the root but not the root itself, so that gets its own
  // check.
  if (auto fault = check(root)) return failure(*fault);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto fault = check(it->path())) return failure(*fault);
  }
  // An iterator that fails turns into the end iterator. Without this test, a folder that cannot be
  // read would end the loop and pass as a complete walk.
  if (ec) return failure(ec.message());
  return {};
}

std::string relative_name(const fs::path& root, const fs::path& path) {
  // Taken relative to the root's parent so that the app's own name stays in the message: for
  // /m/Tovrel.app, the file /m/Tovrel.app/Contents/x becomes Tovrel.app/Contents/x.
  const auto rel = path.lexically_relative(root.parent_path());
  return rel.empty() ? path.string() : rel.string();
}

}  // namespace

PreparedCommand tool(std::string program, std::vector<std::string> args) {
  // The program becomes the first argument, which is also where run takes the name for its
  // messages.
  args.insert(args.begin(), std::move(program));
  PreparedCommand command(std::move(args), "/");
  command.set_env("PATH", SecretText(kToolPath));
  return command;
}

std::vector<std::uint8_t> read_limited(int fd, std::size_t limit) {
  std::vector<std::uint8_t> held;
  if (fd < 0) return held;
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keeps at most one byte more than the limit, which is how run sees that a tool wrote too
    // much. With limit 10 and 8 bytes held, a read of 5 keeps 3, making 11. Later reads keep
    // nothing, but the loop goes on so that the writer does not block on a full pipe.
    const std::size_t room = limit + 1 - std::min(held.size(), limit + 1);
    held.insert(held.end(), chunk, chunk + std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return held;
}

std::string detail_of(std::string_view stderr_text) {
  stderr_text = tovrel::text::trim_white_space(stderr_text);
  if (stderr_text.empty()) return "no details";
  // Takes the last line, where tools usually put the final error; the trim above ensures that it
  // is not an empty one.
  auto line = stderr_text.substr(stderr_text.rfind('\n') == std::string_view::npos ? 0 : stderr_text.rfind('\n') + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Outcome<ToolOutput> run(PreparedCommand command, std::chrono::seconds limit, std::size_t stdout_limit) {
  const std::string program = tovrel::text::to_valid_utf8(command.argv().front());
  auto child = command.spawn();
  if (!child) return failure(program + " did not start: " + child.error().text);
  Readers readers(*child, stdout_limit);
  const auto deadline = Clock::now() + limit;
  // Polls without blocking, so the deadline is checked between sleeps of kRunPoll.
  while (!child->wait_for(0)) {
    if (Clock::now() >= deadline) {
      // The order matters: join waits for both pipes to end, and they stay open while a process of
      // the tree still holds them.
      child->kill_group();
      child->end_tree();
      readers.join();
      return failure(program + " did not finish in time");
    }
    std::this_thread::sleep_for(kRunPoll);
  }
  // The tool itself has exited, but a process it started may still hold a pipe open, so the tree
  // is ended before the join here too.
  child->end_tree();
  readers.join();
  // Tested before the exit code is looked at, so cut-off output is not handed on as a result.
  if (readers.out().size() > stdout_limit)
    return failure(program + " wrote more than " + std::to_string(stdout_limit) + " bytes");
  return ToolOutput{std::move(readers.out()), readers.err(), child->exit_code() == 0};
}

Outcome<std::vector<std::uint8_t>> run_ok(PreparedCommand command, std::chrono::seconds limit,
                                          std::string_view message) {
  auto output = run(std::move(command), limit, kStdoutLimit);
  if (!output) return failure(output.error());
  if (!output->success) return failure(std::string(message) + " (" + detail_of(output->stderr_text) + ")");
  return std::move(output->stdout_bytes);
}

Outcome<std::string> sha256_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(std::strerror(errno));
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int error = errno;
      ::close(fd);
      return failure(std::strerror(error));
    }
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return codec::hex_encode(hash.finish());
}

// Checks the form alone. An id from signing::key_id passes, but so does ABCDEFGHIJ, which is not
// hexadecimal.
bool is_team_id(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<Location> location_of(const fs::path& executable) {
  const auto exe = files::canonical_existing(executable);
  if (!exe) return std::nullopt;
  // The three parents are taken from the resolved path: /opt/Tovrel.app/Contents/MacOS/tovrel
  // gives MacOS, Contents and /opt/Tovrel.app. An executable outside such a layout has no
  // location.
  const fs::path macos = exe->parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || app.extension() != ".app")
    return std::nullopt;
  Location location{app, false};
  if (!app.has_parent_path() || app.parent_path() == app) return location;
  // Replacing the app means creating and renaming next to it.
  auto suffix = random_id("", 4);
  if (!suffix) return location;
  // Tests the folder by really creating a file in it, which also covers cases that mode bits do
  // not show, such as a read-only mount. O_EXCL refuses a name that exists already, so the unlink
  // below removes just the probe made here.
  const fs::path probe = app.parent_path() / (".tovrel-update-probe." + suffix->substr(0, 6));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return location;
  ::close(fd);
  ::unlink(probe.c_str());
  // Being able to write next to the app is not enough; the app folder must also belong to this
  // user.
  const auto info = files::lstat_info(app);
  location.writable = info && info->uid == ::getuid();
  return location;
}

std::optional<std::string> version_id(std::string_view os_release) {
  std::size_t start = 0;
  while (start < os_release.size()) {
    // The last line may lack a line feed: find then answers npos, and min turns that into the end
    // of the text.
    const std::size_t end = std::min(os_release.find('\n', start), os_release.size());
    std::string_view line = os_release.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("VERSION_ID=")) continue;
    line.remove_prefix(11);
    // Quotes go only as a matching pair, so both "12" and '12' give 12. The length test keeps a
    // lone quote from counting as its own partner.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);
    return std::string(line);
  }
  return std::nullopt;
}

Outcome<std::vector<std::string>> Commands::curl(std::string_view url) const {
  // Checks the address but does not add it to the arguments; fetch and download append it after
  // their own options.
  if (!url.starts_with("https://")) return failure("Tovrel downloads updates over HTTPS only.");
  // curl honours -q only as the first argument; it keeps a user's curlrc from changing these
  // options. The protocol limit is given twice because redirects have an option of their own.
  std::vector<std::string> args = {"-q",           "--proto",         "=https", "--proto-redir", "=https",
                                   "--tlsv1.2",    "--fail",          "--silent", "--show-error", "--location",
                                   "--max-redirs", "3",               "--connect-timeout", "20", "--user-agent",
                                   std::string("Tovrel/") + TOVREL_VERSION};
  if (config_.ca_file) {
    args.push_back("--cacert");
    args.push_back(config_.ca_file->string());
  }
  return args;
}

Outcome<std::vector<std::uint8_t>> Commands::fetch(std::string_view url) const {
  auto args = curl(url);
  if (!args) return failure(args.error());
  args->insert(args->end(), {"--max-time", "60", "--max-filesize", std::to_string(kFetchLimit), "--header",
                             "Cache-Control: no-cache", "--header", "Accept: application/json", std::string(url)});
  // The 90 seconds exceed curl's own 60, so a slow server normally ends with curl's message rather
  // than a kill. The size limit is applied again here to the bytes that arrive.
  auto output = run(tool("/usr/bin/curl", std::move(*args)), std::chrono::seconds(90), kFetchLimit);
  if (!output) return failure(output.error());
  if (output->success) return std::move(output->stdout_bytes);
  // With --fail, curl exits with an error on a 404 and names the code on standard error, which is
  // the one place to recognise it.
  if (output->stderr_text.find("error: 404") != std::string::npos)
    return failure("The update server has no published version yet.");
  return failure("Tovrel cannot reach the update server (" + detail_of(output->stderr_text) + ").");
}

Outcome<void> Commands::download(std::string_view url, const fs::path& dest, std::uint64_t size,
                                 const Progress& progress) const {
  auto args = curl(url);
  if (!args) return failure(args.error());
  args->insert(args->end(), {"--max-time", "3600", "--speed-limit", "1024", "--speed-time", "60", "--max-filesize",
                             std::to_string(size), "--output", dest.string(), std::string(url)});
  auto child = tool("/usr/bin/curl", std::move(*args)).spawn();
  if (!child) return failure("curl did not start: " + child.error().text);
  // curl writes nothing to standard output here; the pipe is only drained.
  Readers readers(*child, 0);
  // Ends curl and its tree before joining the readers, for the same reason as in run. A partly
  // written file stays at dest.
  auto stop = [&](std::string text) -> Outcome<void> {
    child->kill_group();
    child->end_tree();
    readers.join();
    return failure(std::move(text));
  };
  const auto deadline = Clock::now() + std::chrono::seconds(3700);
  for (;;) {
    // Progress is measured from the growing file, not from curl's output. The length is read
    // before the wait, so progress is called at least once, and the value passed is capped at size
    // even when the file has outgrown it.
    const std::uint64_t length = length_of(dest);
    if (!progress(std::min(length, size))) return stop("The download stopped.");
    if (length > size) return stop("The download is larger than the update information says.");
    if (Clock::now() >= deadline) return stop("The download did not finish in time.");
    if (child->wait_for(static_cast<int>(kDownloadPoll.count()))) break;
  }
  child->end_tree();
  readers.join();
  if (child->exit_code() != 0) return failure("The download failed (" + detail_of(readers.err()) + ").");
  (void)progress(length_of(dest));  // the last report; stopping no longer changes anything
  return {};
}

Outcome<std::string> Commands::macos_version() const {
  // Links are allowed here because os-release is commonly a symbolic link on Debian.
  auto text = files::read_text_file(config_.os_release, kInfoFileLimit, /*refuse_symlink=*/false);
  if (!text) return failure("Tovrel cannot read the Debian version (" + text.error().message + ")");
  auto id = version_id(*text);
  if (!id) return failure("Tovrel cannot read the Debian version (no VERSION_ID in " + config_.os_release.string() + ")");
  return std::string(tovrel::text::trim_white_space(*id));
}

Outcome<std::optional<std::string>> Commands::running_team() const {
  // Having no key is a success with an empty value, not a failure.
  if (!config_.public_key) return std::optional<std::string>();
  return std::optional<std::string>(signing::key_id(*config_.public_key));
}

// On Linux this path is a link to the running program; location_of resolves it before it looks at
// the folder names.
std::optional<Location> Commands::location() const { return location_of("/proc/self/exe"); }

Outcome<void> Commands::attach(const fs::path& image, const fs::path& mount, std::string_view signature) const {
  if (!config_.public_key)
    return failure("This copy of Tovrel has no update key, so it cannot check the new version.");
  // The digest is computed from the file itself and not taken from the caller. tar starts only
  // after the signature over that digest has verified, so a refused archive leaves the mount
  // folder untouched.
  auto digest = sha256_file(image);
  if (!digest) return failure("Tovrel cannot read the update archive: " + digest.error());
  if (!signing::verify_archive(*config_.public_key, *digest, signature))
    return failure("The update archive is not signed with the update key of this copy. Tovrel did not unpack it.");
  auto unpacked = run_ok(tool("/usr/bin/tar", {"--extract", "--gzip", "--no-same-owner", "--file", image.string(),
                                               "--directory", mount.string()}),
                         std::chrono::seconds(300), "Tovrel cannot unpack the update archive");
  if (!unpacked) return failure(unpacked.error());
  return {};
}

Outcome<void> Commands::detach(const fs::path& mount) const {
  std::error_code ec;
  // Empties the folder but keeps the folder itself. The first entry that cannot be removed ends
  // the work, and later ones stay.
  for (fs::directory_iterator it(mount, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code remove_error;
    fs::remove_all(it->path(), remove_error);
    if (remove_error) return failure("Tovrel cannot remove the unpacked update (" + remove_error.message() + ")");
  }
  if (ec) return failure("Tovrel cannot remove the unpacked update (" + ec.message() + ")");
  return {};
}

Outcome<BundleInfo> Commands::bundle_info(const fs::path& app) const {
  auto info = read_info(app);
  if (!info) return failure("The app has no Info.json (" + info.error() + ")");
  BundleInfo out;
  auto identifier = info_text(*info, "CFBundleIdentifier");
  if (!identifier) return failure("The app has no Info.json (it lacks CFBundleIdentifier)");
  auto version = info_text(*info, "CFBundleShortVersionString");
  if (!version) return failure("The app has no Info.json (it lacks CFBundleShortVersionString)");
  out.identifier = std::move(*identifier);
  out.version = std::move(*version);
  // The commit is optional: when it is missing or not text, the field stays empty and the call
  // still succeeds.
  out.commit = info_text(*info, "TovrelBuildCommit");
  return out;
}

Outcome<std::optional<std::string>> Commands::signing_team(const fs::path& app) const {
  auto info = read_info(app);
  // An unreadable Info.json, a missing key and a malformed one all answer an empty value. The id
  // returned is just what the app says of itself; verify_signature compares it with the build's
  // key.
  if (!info) return std::optional<std::string>();
  auto key = info_text(*info, "TovrelUpdateKey");
  if (!key || !is_team_id(*key)) return std::optional<std::string>();
  return key;
}

Outcome<void> Commands::verify_signature(const fs::path& app, std::string_view team) const {
  if (!is_team_id(team)) return failure("The team ID is not valid.");
  auto invalid = [](std::string detail) { return failure("The signature of the new version is not valid (" + detail + ")"); };
  // No signature is computed here, as attach did that for the archive. This compares the expected
  // team with the id of the build's own key.
  if (!config_.public_key || signing::key_id(*config_.public_key) != team)
    return invalid("it is not signed with the update key of this copy");
  auto info = read_info(app);
  if (!info) return invalid(info.error());
  // info_text answers an empty optional for a missing key, which is unequal to the expected text,
  // so absence is refused like a wrong value.
  if (info_text(*info, "CFBundleIdentifier") != kBundleId) return invalid("it is not Tovrel");
  if (info_text(*info, "TovrelUpdateKey") != team) return invalid("it trusts another update key");
  const fs::path program = app / "Contents" / "MacOS" / "tovrel";
  const auto program_info = files::lstat_info(program);
  // The information comes from lstat, so a link in the program's place is not a regular file. 0100
  // is the owner's execute bit: 0755 passes and 0644 does not.
  if (!program_info || program_info->type != files::FileType::Regular || (program_info->mode & 0100) == 0)
    return invalid("Contents/MacOS/tovrel is not a program");
  // Every entry is a plain folder or file: a link or a device could point outside the tree.
  auto strict = walk(app, [&](const fs::path& path) -> std::optional<std::string> {
    const auto st = fs::symlink_status(path);
    if (fs::is_directory(st) || fs::is_regular_file(st)) return std::nullopt;
    return relative_name(app, path) + " is neither a file nor a folder";
  });
  if (!strict) return invalid(strict.error());
  return {};
}

Outcome<void> Commands::assess(const fs::path& app) const {
  const uid_t me = ::getuid();
  auto checked = walk(app, [&](const fs::path& path) -> std::optional<std::string> {
    const auto info = files::lstat_info(path);
    if (!info) return info.error().message;
    if (info->uid != me) return relative_name(app, path) + " belongs to another user";
    // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
    // refused.
    if ((info->mode & 022) != 0) return relative_name(app, path) + " may be changed by other users";
    return std::nullopt;
  });
  if (!checked) return failure("Tovrel does not accept the new version (" + checked.error() + ")");
  return {};
}

Outcome<void> Commands::copy_app(const fs::path& from, const fs::path& to) const {
  // Mode and timestamps are preserved but not ownership, so the copies belong to the user who runs
  // this. Nothing should exist at the target yet: cp would put the app inside an existing folder
  // instead of making the copy under that name.
  auto copied = run_ok(tool("/usr/bin/cp", {"-R", "--no-dereference", "--preserve=mode,timestamps", from.string(),
                                            to.string()}),
                       std::chrono::seconds(600), "Tovrel cannot copy the new version");
  if (!copied) return failure(copied.error());
  return {};
}

}  // namespace tovrel::desktop::update::system
