/*
 * Finds, reads and, when asked, creates the node's key: 64 lower-case hex characters held in a
 * service credential, an encrypted credential or a plain key file. `source_for` picks one place by
 * what exists, and `load` reads that place alone: if it fails, no other is tried and no new key
 * replaces it. `ensure` is `load` with creation allowed, except that it leaves an encrypted key
 * unopened. A key that is read, from whichever place, is accepted by `parse_key`, while `make_key`
 * builds its text directly.
 */
#include "node/commands/keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "node/funnel/cli.hpp"

namespace tovrel_relay::node::keys {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and not at a link's target, so a link that leads nowhere still counts
// as present and is reported by `load` instead of being passed over.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

NodeCliError fail(std::string message) { return NodeCliError::failed(std::move(message)); }

// One write may take only part of the text, so the loop sends the rest. On failure some of it may
// already be in the file, which is why `make_key` then removes the file.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Draws half as many random bytes as the key has characters, since each byte becomes two hex
// digits: 0x3a gives "3" and "a".
CliResult<tovrel::SecretText> make_key(const fs::path& path) {
  auto random = tovrel::random_secret(kKeyChars / 2);
  if (!random) return std::unexpected(fail("No random bytes for the node key."));
  constexpr std::string_view kHex = "0123456789abcdef";
  tovrel::SecretText key;
  for (const std::uint8_t byte : random->bytes()) {
    const std::array<char, 2> pair{kHex[byte >> 4], kHex[byte & 0x0f]};
    key.append(std::string_view(pair.data(), pair.size()));
  }
  const auto cannot = [&] {
    return std::unexpected(fail(fmt::format("The node key {} cannot be written.", path.string())));
  };
  // Created new: of two processes making a key at once, only one writes it.
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return cannot();
  // The sync comes before the key is returned, so that nothing is built on a key that a power loss
  // could still take away. A lost key cannot be made again.
  if (!write_all(fd.get(), key.view()) || !write_all(fd.get(), "\n") || ::fsync(fd.get()) != 0) {
    // A file left half written would block the next attempt, as `O_EXCL` refuses an existing path
    // and `load` would find text that is no key.
    fd.reset();
    (void)::unlink(path.c_str());
    return cannot();
  }
  return key;
}

}  // namespace

std::string_view source_word(Source source) {
  switch (source) {
    case Source::credential:
      return "credential";
    case Source::encrypted:
      return "encrypted";
    case Source::file:
      return "file";
  }
  // Reached only by a value that is none of the enumerators.
  return "file";
}

// The order is credential, encrypted file, key file. The last is returned without looking whether
// it exists, so the caller must deal with a missing one.
SourcePath source_for(const fs::path& data_dir, const std::optional<fs::path>& credentials_dir) {
  if (credentials_dir) {
    auto path = *credentials_dir / kCredentialName;
    if (something_at(path)) return {Source::credential, std::move(path)};
  }
  if (auto path = data_dir / kCredentialFile; something_at(path)) return {Source::encrypted, std::move(path)};
  return {Source::file, data_dir / kKeyFile};
}

// `create` matters only when the source is the key file and it is missing; the other two sources
// are never created here.
CliResult<LoadedKey> load(const fs::path& data_dir, const std::optional<fs::path>& credentials_dir, bool create) {
  const auto [source, path] = source_for(data_dir, credentials_dir);
  const std::string shown = path.string();
  if (source == Source::credential) {
    // The false leaves out the permission check that the key file in the data directory gets.
    auto key = read_key(path, shown, false);
    if (!key) return std::unexpected(key.error());
    return LoadedKey{std::move(*key), source};
  }
  if (source == Source::encrypted) {
    std::string reason;
    if (const auto tool = SystemdCreds::find(); !tool) {
      reason = "systemd-creds is not installed";
    } else if (auto text = SystemdCreds::decrypt(*tool, path); !text) {
      reason = text.error();
    } else {
      // A credential that opens but holds no key gives the error of `parse_key`, not the advice
      // below to start the service, which would not help.
      auto key = parse_key(text->view(), shown);
      if (!key) return std::unexpected(key.error());
      return LoadedKey{std::move(*key), source};
    }
    return std::unexpected(
        fail(fmt::format("The node key is encrypted ({}) and cannot be opened here: {}. Start the node with `systemctl "
                         "--user start {}`.",
                         shown, reason, kUnit)));
  }
  // The link itself is examined, not its target. This has to come before `read_key`, whose own
  // `stat` follows links and would accept one.
  auto info = tovrel::files::lstat_info(path);
  if (!info) return std::unexpected(fail(fmt::format("{} cannot be read.", shown)));
  if (info->type == tovrel::files::FileType::Missing) {
    if (!create) return std::unexpected(fail(fmt::format("The node has no key yet ({}).", shown)));
    auto key = make_key(path);
    if (!key) return std::unexpected(key.error());
    return LoadedKey{std::move(*key), Source::file};
  }
  if (info->type == tovrel::files::FileType::Symlink) {
    return std::unexpected(fail(fmt::format("{}: a link, not the key file.", shown)));
  }
  auto key = read_key(path, shown, true);
  if (!key) return std::unexpected(key.error());
  return LoadedKey{std::move(*key), Source::file};
}

CliResult<Source> ensure(const fs::path& data_dir) {
  const auto found = source_for(data_dir, std::nullopt);
  // Only the service can be counted on to open an encrypted key.
  if (found.source == Source::encrypted) return found.source;
  // An existing key file is read and checked here too, so a damaged one is reported and not
  // overwritten.
  auto loaded = load(data_dir, std::nullopt, true);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->source;
}

// Returns how many bytes were read, fewer than the buffer holds when the file ends first, or
// nothing on an error. A full buffer does not tell whether more follows.
std::optional<std::size_t> read_up_to(int fd, tovrel::SecretBytes& buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    // A signal interrupted the call before it read anything, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

CliResult<tovrel::SecretText> read_key(const fs::path& path, std::string_view shown, bool check_mode) {
  const auto unreadable = [&] { return std::unexpected(fail(fmt::format("{}: cannot be read.", shown))); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable();
  // Tested before the open, because opening a named pipe for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail(fmt::format("{}: not a plain file.", shown)));
  // The mask covers all bits of group and others: 0600 leaves 0, while 0640 leaves 0040 and is
  // refused.
  if (check_mode && (st.st_mode & 0077) != 0) {
    return std::unexpected(
        fail(fmt::format("{}: other users can read it; run `chmod 600` on it, then start the node again.", shown)));
  }
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unreadable();
  // A character that crosses the read limit is left out whole, not cut into bytes that are
  // no UTF-8: the bytes just past the limit show where it ends.
  constexpr std::size_t kPeek = 3;
  // A UTF-8 character has at most four bytes, so one that starts on the last byte within the limit
  // ends three bytes past it.
  auto buffer = tovrel::SecretBytes::zeroed(kMaxKeyRead + kPeek);
  const auto read = read_up_to(fd.get(), buffer);
  if (!read) return unreadable();
  const std::size_t got = *read;
  const std::string_view text = tovrel::text::cut_to(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), got), kMaxKeyRead);
  if (!tovrel::text::is_valid_utf8(text)) return unreadable();
  return parse_key(text, shown);
}

// White space around the key is ignored, but upper-case hex is refused, as is any length other
// than `kKeyChars`. The message warns against making a new key because that would not open what
// the old one protects.
CliResult<tovrel::SecretText> parse_key(std::string_view text, std::string_view shown) {
  const auto trimmed = tovrel::text::trim_white_space(text);
  const bool hex = trimmed.size() == kKeyChars && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return std::unexpected(fail(fmt::format(
        "The node key {} is not 64 hex characters. Restore it from a backup; a new key cannot open the node's teams.",
        shown)));
  }
  return tovrel::SecretText(trimmed);
}

// Makes a tool's error output fit for one message: invalid UTF-8 is replaced first, blank lines
// are skipped, and the line is cut to `kArgumentShown`.
std::string first_line(std::string_view bytes) {
  const std::string text = tovrel::text::to_valid_utf8(bytes);
  for (const auto line : tovrel::text::split_lines(text)) {
    const auto trimmed = tovrel::text::trim_white_space(line);
    if (!trimmed.empty()) return printable(trimmed, kArgumentShown);
  }
  return "no message";
}

// Tries fixed places only, so PATH has no say in which program gets to handle the key. The error
// code keeps an unreadable directory from throwing.
std::optional<fs::path> SystemdCreds::find() {
  for (const char* place : {"/usr/bin/systemd-creds", "/bin/systemd-creds", "/usr/local/bin/systemd-creds"}) {
    std::error_code ec;
    if (fs::is_regular_file(place, ec)) return fs::path(place);
  }
  return std::nullopt;
}

// The final "-" sends the key to standard output, so it is never written to disk in the clear. The
// name must match the one the credential was encrypted under.
std::expected<tovrel::SecretText, std::string> SystemdCreds::decrypt(const fs::path& tool, const fs::path& credential) {
  auto out = tovrel::node::funnel::run_within(
      tool, {"--user", fmt::format("--name={}", kCredentialName), "decrypt", credential.string(), "-"},
      tovrel::node::funnel::kRunLimit);
  // The output is an ordinary string that does not clear itself, so each way out below calls this
  // first. Even a failed run may have printed part of the key.
  const auto wipe_output = [&] { tovrel::wipe(out.stdout_text.data(), out.stdout_text.size()); };
  if (!out.success) {
    wipe_output();
    return std::unexpected(fmt::format("systemd-creds decrypt failed: {}", first_line(out.stderr_text)));
  }
  if (out.stdout_text.size() > kMaxKeyRead || !tovrel::text::is_valid_utf8(out.stdout_text)) {
    wipe_output();
    return std::unexpected("the credential is not a node key");
  }
  // Must come before the wipe, since it reads from the buffer that the wipe clears.
  tovrel::SecretText text(std::string_view(out.stdout_text));
  wipe_output();
  return text;
}

}  // namespace tovrel_relay::node::keys
