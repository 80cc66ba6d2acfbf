/*
 * Runs the owner's vault commands at a terminal. run() checks the words, then opens and unlocks
 * the file and moves the vault into a shared slot. From there it either hands over to session(),
 * which reads commands in a loop, or makes one call to operation(); a normal end of either locks
 * the vault through end(). Helpers return errors as text, and failure() prints them. operation()
 * holds the slot's mutex while a command works, except for the backup confirmation, which has to
 * come first.
 */
#include "owner/terminal/owner_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/hidden_chars.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "owner/terminal/terminal.hpp"

namespace tovrel_app::owner {

namespace {

namespace terminal = tovrel::owner::terminal;
namespace auth = tovrel::broker::approvals::owner_auth;
using tovrel::SecretText;
using tovrel::vault::SharedVaultSlot;
using tovrel::vault::Vault;
using tovrel::vault::VaultError;

constexpr std::string_view kUsage =
    "Usage: tovrel owner <create|unlock|unlock-keyring|shell|list|add|backup|change-passphrase|keyring-enable|"
    "keyring-disable> VAULT [DEST]\n"
    "All operations require an interactive terminal. unlock opens a session until lock, quit or EOF.\n"
    "Optional keyring unlock: tovrel owner unlock-keyring VAULT. Passphrase is always the default.\n"
    "These commands never write the clipboard: without a desktop session Tovrel cannot confirm and clear its own "
    "copy.";
constexpr std::string_view kBanner =
    "Vault unlocked for this terminal session. Commands: list, add, backup PATH, change-passphrase, lock, quit. No "
    "browser or agent service is started.";
constexpr std::string_view kNoTerminal =
    "Owner operations require an interactive terminal; redirected input is refused.";
constexpr std::size_t kMaxLine = 4096;        // line ending included
// 1440 minutes are 24 hours.
constexpr std::uint64_t kMaxIdleMinutes = 1440;

// Output that cannot be written has nowhere left to be reported.
void write_fd(int fd, std::string_view text) { (void)terminal::write_text(fd, text); }
void out(std::string_view line) { write_fd(STDOUT_FILENO, fmt::format("{}\n", line)); }
// The return value is the exit status, so callers can write return failure(...). The session loop
// ignores it and carries on.
int failure(std::string_view message) {
  write_fd(STDERR_FILENO, fmt::format("tovrel owner: {}\n", message));
  return 1;
}
int usage_failure() { return failure(kUsage); }

std::string err(VaultError e) { return std::string(e.text()); }
std::string err(const tovrel::Error& e) { return e.message; }

// There is no default case, so a compiler can warn when a new kind is not handled here. A value
// outside the enumeration is shown as "Custom".
std::string_view kind_label(tovrel::vault::CredentialKind kind) {
  using K = tovrel::vault::CredentialKind;
  switch (kind) {
    case K::ApiKey: return "API key";
    case K::Login: return "Login";
    case K::SshKey: return "SSH key";
    case K::Database: return "Database";
    case K::Custom: return "Custom";
  }
  return "Custom";
}

// "serve" is not in the list because run() handles it earlier. The words lock, quit and exit are
// known only inside session().
bool known_word(std::string_view w) {
  for (std::string_view k : {"create", "unlock", "shell", "unlock-keyring", "list", "add", "backup",
                             "change-passphrase", "keyring-enable", "keyring-disable"}) {
    if (w == k) return true;
  }
  return false;
}

// Accepts a whole number from 1 to 1440. from_chars() does not take a plus sign, so one is removed
// first, and it must use up the whole text: "15" and "+15" pass, while "", "0", "1441" and "15m"
// do not.
bool parse_idle_minutes(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMaxIdleMinutes;
}

// This build has no serve mode: the options are checked and the mode then refuses.
int serve(std::span<const std::string> args) {
  // Each option may appear once. A second path or an unknown option gives the usage text.
  bool keyring = false, idle = false;
  std::optional<std::string> vault;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--keyring") {
      if (keyring) return usage_failure();
      keyring = true;
    } else if (a == "--idle-minutes") {
      if (idle) return usage_failure();
      idle = true;
      if (i + 1 >= args.size() || !parse_idle_minutes(args[i + 1])) {
        return failure("--idle-minutes needs a number from 1 to 1440");
      }
      // Steps over the number, which would otherwise be read as the vault path.
      ++i;
    } else if (a.starts_with('-') || vault) {
      return usage_failure();
    } else {
      vault = a;
    }
  }
  if (!vault) return usage_failure();
  return failure("This build has no owner serve mode. The Tovrel app serves the browser and agents.");
}

// The passphrase is a parameter so that run() can keep the one it read for a passphrase change,
// while unlock() drops its own after use.
Outcome unlock_with(Vault& vault, std::string_view passphrase) {
  auto unlocked = vault.unlock(passphrase);
  if (!unlocked) return std::unexpected(unlock_err(unlocked.error()));
  return {};
}

Outcome unlock(Vault& vault) {
  auto passphrase = terminal::read_hidden("Vault passphrase: ");
  if (!passphrase) return std::unexpected(err(passphrase.error()));
  return unlock_with(vault, passphrase->view());
}

// Locks the vault at the end of the mode and says so.
int end(const SharedVaultSlot& slot) {
  // Callers must not hold the slot's mutex when they call this.
  std::lock_guard guard(slot->mutex);
  if (!slot->vault) return failure("No vault");
  auto locked = slot->vault->lock();
  if (!locked) return failure(err(locked.error()));
  out("Vault locked.");
  return 0;
}

// The prompt waits without the slot's mutex, which is taken anew for each command. An input error
// returns at once; the other ways out of the loop go through end().
int session(const SharedVaultSlot& slot) {
  out(kBanner);
  for (;;) {
    auto line = read_line("tovrel owner> ");
    if (!line) return failure(line.error());
    // An empty optional is the end of input and closes the session, while a blank line only brings
    // the prompt back.
    if (!*line) break;
    const std::string_view trimmed = tovrel::text::trim_white_space(**line);
    if (trimmed.empty()) continue;
    // Only the first space separates: "backup /tmp/my vault.bak" gives the word "backup" and the
    // argument "/tmp/my vault.bak", so a path with spaces needs no quotes. Without a space the
    // whole line is the word and there is no argument.
    const auto space = trimmed.find(' ');
    const std::string_view word = trimmed.substr(0, space);
    std::optional<std::string_view> argument;
    if (space != std::string_view::npos) argument = trimmed.substr(space + 1);
    if (word == "lock" || word == "quit" || word == "exit") break;
    // A failed command is reported and the session goes on. No passphrase is passed along, so
    // change-passphrase asks for the current one.
    if (auto done = operation(slot, word, argument, std::nullopt); !done) (void)failure(done.error());
    // The guard lives for the rest of this turn. Leaving the loop releases it before end() takes
    // the same mutex.
    std::lock_guard guard(slot->mutex);
    if (!slot->vault || slot->vault->is_locked()) break;  // a backup locks the vault
  }
  return end(slot);
}

Outcome add_item(Vault& vault) {
  auto name = read_line("Item name: ");
  if (!name) return std::unexpected(name.error());
  // Only the end of input cancels. A bare Enter gives an empty name, which is passed on to
  // vault.add().
  if (!*name) return std::unexpected(std::string("Cancelled"));
  auto value = terminal::read_hidden("Secret value: ");
  if (!value) return std::unexpected(err(value.error()));
  tovrel::vault::ItemDraft draft;
  draft.title = std::move(**name);
  draft.kind = tovrel::vault::CredentialKind::Custom;
  draft.fields.push_back({"password", tovrel::vault::SecretValue(std::move(*value)), true});
  auto added = vault.add(std::move(draft));
  if (!added) return std::unexpected(err(added.error()));
  out(fmt::format("Added item {}.", added->id));
  return {};
}

Outcome list_items(Vault& vault) {
  auto items = vault.search("");
  if (!items) return std::unexpected(err(items.error()));
  // Prints one item per line with tabs between id, kind and title. Titles are stored text, so
  // hidden characters are removed before they reach the terminal.
  for (const auto& item : *items) out(fmt::format("{}\t{}\t{}", item.id, kind_label(item.kind), clean(item.title)));
  return {};
}

// The proof was made before the slot was taken, so it is checked here again, with the mutex held,
// against this destination and the vault's present epoch. A refusal returns before anything is
// written.
Outcome write_backup(Vault& vault, std::string_view dest, const std::optional<auth::OwnerProof>& proof) {
  if (!proof) return std::unexpected(std::string("Missing backup proof"));
  const auth::OwnerAction action =
      auth::act::WriteBackup{std::filesystem::path(dest)};
  if (auto valid = proof->check(action, vault.epoch()); !valid) {
    switch (valid.error()) {
      case auth::ProofRefusal::OtherAction:
        return std::unexpected(std::string("The owner check was for another action. Tovrel did nothing."));
      case auth::ProofRefusal::OtherSession:
        return std::unexpected(
            std::string("The vault was locked after the owner check. Confirm again. Tovrel did nothing."));
      case auth::ProofRefusal::Stale:
        return std::unexpected(std::string("The owner check is too old. Confirm again. Tovrel did nothing."));
    }
  }
  auto written = vault.backup(std::filesystem::path(dest));
  if (!written) return std::unexpected(err(written.error()));
  out("Encrypted backup written.");
  return {};
}

// held is the passphrase run() has already used to unlock the vault, so the owner is not asked
// twice. Inside a session it is empty and the prompt appears.
Outcome change_passphrase(Vault& vault, std::optional<SecretText> held) {
  if (!held) {
    auto current = terminal::read_hidden("Current passphrase: ");
    if (!current) return std::unexpected(err(current.error()));
    held = std::move(*current);
  }
  auto fresh = terminal::read_hidden_twice("New passphrase: ", "Repeat new passphrase: ");
  if (!fresh) return std::unexpected(err(fresh.error()));
  auto changed = vault.change_passphrase(held->view(), fresh->view());
  if (!changed) return std::unexpected(err(changed.error()));
  out("Passphrase changed. Old backups still require the old passphrase.");
  return {};
}

// The owner check of a backup, made before the command takes the slot: the gate reads the
// slot itself.
tovrel::Expected<auth::OwnerProof, std::string> confirm_backup(const SharedVaultSlot& slot, std::string_view dest) {
  // The destination is shown before the passphrase is asked for, so the owner can see which path
  // the confirmation covers.
  terminal::tell(fmt::format("Confirm encrypted backup to {}", clean(dest)));
  auto typed = terminal::read_hidden("Confirm with vault passphrase: ");
  if (!typed) return std::unexpected(err(typed.error()));
  const auth::OwnerGate gate(slot, nullptr);
  // The action carries the path, so the proof is good for this destination only. write_backup()
  // builds the same action from its own argument and compares the two.
  const auth::OwnerAction action =
      auth::act::WriteBackup{std::filesystem::path(dest)};
  auto proof = gate.authorize_with(action, auth::OwnerCheck::passphrase(typed->view()), nullptr);
  if (!proof) return std::unexpected(proof.error().message());
  return std::move(*proof);
}

}  // namespace

// The vault reports a wrong key and a damaged file as one kind of error, so the sentence has to
// name both. Other errors keep their own text.
std::string unlock_err(VaultError error) {
  if (error == tovrel::vault::VaultErrorKind::WrongKeyOrCorrupt) {
    return "The passphrase is wrong, or the vault file is damaged. The vault stays locked.";
  }
  return err(error);
}

std::string clean(std::string_view text) { return tovrel::text::strip_hidden(text); }

// There are three outcomes: an error text, an empty optional at the end of input, or the line
// without its line ending. The terminal device is opened directly, so the line does not come from
// standard input.
tovrel::Expected<std::optional<std::string>, std::string> read_line(std::string_view prompt) {
  tovrel::files::UniqueFd tty(::open(terminal::kTerminalPath, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::unexpected(tovrel::os_error_text(errno));
  write_fd(tty.get(), prompt);
  // The limit is two bytes above kMaxLine, so an overlong line still arrives with more than 4096
  // bytes and is refused below, not silently cut.
  auto bytes = terminal::read_bytes(tty.get(), kMaxLine + 2, 256, false);
  if (!bytes) return std::unexpected(bytes.error().message);
  if (bytes->size() > kMaxLine) return std::unexpected(std::string("Input is too long"));
  // No bytes at all means the end of input. An empty line still holds its line ending here and
  // becomes an empty string further down.
  if (bytes->empty()) return std::optional<std::string>();
  std::string line(bytes->view());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// The word selects one action on the vault in the slot. An argument is used by backup alone and
// held by change-passphrase alone; other words ignore them. The caller must not hold the slot's
// mutex.
Outcome operation(const SharedVaultSlot& slot, std::string_view word, std::optional<std::string_view> argument,
                  std::optional<SecretText> held) {
  std::optional<auth::OwnerProof> proof;
  if (word == "backup") {
    if (!argument) return std::unexpected(std::string("backup requires a destination"));
    auto confirmed = confirm_backup(slot, *argument);
    if (!confirmed) return std::unexpected(confirmed.error());
    proof = std::move(*confirmed);
  }
  // From here the mutex stays held to the end of the command, also while add and change-passphrase
  // wait for typed input.
  std::lock_guard guard(slot->mutex);
  if (!slot->vault) return std::unexpected(std::string("No vault"));
  Vault& vault = *slot->vault;
  if (word == "add") return add_item(vault);
  // argument is set here, because a backup without one has already returned above.
  if (word == "backup") return write_backup(vault, *argument, proof);
  if (word == "list") return list_items(vault);
  if (word == "change-passphrase") return change_passphrase(vault, std::move(held));
  return std::unexpected(std::string("Unknown owner command"));
}

std::string_view usage() { return kUsage; }

// Returns the exit status: 0 for help and for a finished command, 1 for every failure.
int run(const std::vector<std::string>& args) {
  if (args.empty() || (args.size() == 1 && args[0] == "--help")) {
    out(kUsage);
    return 0;
  }
  const std::string& word = args[0];
  // serve takes a varying number of options, so it has to branch off before the fixed argument
  // count is checked.
  if (word == "serve") return serve(std::span<const std::string>(args).subspan(1));
  // backup needs three arguments, the word, the vault and the destination; the other words need
  // exactly two.
  if (!known_word(word) || args.size() != (word == "backup" ? 3u : 2u)) return usage_failure();
  // Both ends must be a terminal, and this is checked before any vault file is created or opened.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return failure(kNoTerminal);
  const std::filesystem::path path(args[1]);

  if (word == "create") {
    auto passphrase = terminal::read_hidden_twice("New vault passphrase: ", "Repeat passphrase: ");
    if (!passphrase) return failure(err(passphrase.error()));
    auto created = Vault::create(path, passphrase->view());
    if (!created) return failure(err(created.error()));
    // The new vault is locked before success is reported. If locking fails the exit status is 1,
    // although the file already exists.
    if (auto locked = created->lock(); !locked) return failure(err(locked.error()));
    out("Vault created and locked.");
    return 0;
  }

  auto opened = Vault::open(path);
  if (!opened) return failure(err(opened.error()));
  std::optional<SecretText> held;
  // This command needs the current passphrase twice, to unlock and again for the change, so it is
  // read here and kept. It is moved into held only after unlock_with() has used its view.
  if (word == "change-passphrase") {
    auto current = terminal::read_hidden("Current passphrase: ");
    if (!current) return failure(err(current.error()));
    if (auto unlocked = unlock_with(*opened, current->view()); !unlocked) return failure(unlocked.error());
    held = std::move(*current);
  } else if (auto unlocked = unlock(*opened); !unlocked) {
    return failure(unlocked.error());
  }
  // The session, the owner gate and end() all work on a shared slot, so the opened vault is moved
  // into one.
  auto slot = std::make_shared<tovrel::vault::VaultSlot>();
  slot->vault.emplace(std::move(*opened));

  if (word == "unlock" || word == "shell" || word == "unlock-keyring") return session(slot);
  std::optional<std::string_view> argument;
  // The argument count checked above guarantees that args[2] exists for this word.
  if (word == "backup") argument = args[2];
  if (auto done = operation(slot, word, argument, std::move(held)); !done) return failure(done.error());
  return end(slot);
}

}  // namespace tovrel_app::owner
