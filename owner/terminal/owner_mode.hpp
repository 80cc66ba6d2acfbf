// The terminal owner mode, `tovrel owner ...`: works on one vault file from a terminal,
// without the window, the broker or any socket. It creates a vault, unlocks it for a
// terminal session, lists items, adds one, writes an encrypted backup after an owner check
// and changes the passphrase. Every secret is typed at the terminal with echo off and wiped
// when its command returns; prompts go to "/dev/tty", results to standard output, failures
// to standard error. It never writes the clipboard. Runs on the calling thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel_app::owner {

// The mode's usage text, as `tovrel owner --help` prints it.
std::string_view usage();

// The arguments after "owner"; 0 on success, 1 on every failure.
int run(const std::vector<std::string>& args);

// Failures of the mode are the sentence printed after "tovrel owner: ".
using Outcome = tovrel::Expected<void, std::string>;

// One command on the unlocked vault in `slot`: "list", "add", "backup" DEST or
// "change-passphrase" (with the passphrase typed at unlock, when held).
Outcome operation(const tovrel::vault::SharedVaultSlot& slot, std::string_view word,
                  std::optional<std::string_view> argument, std::optional<tovrel::SecretText> held);

// The message of a failed unlock: a wrong key is said in the owner's words.
std::string unlock_err(tovrel::vault::VaultError error);

// Writes the prompt to the terminal and reads one visible line of at most 4,096 bytes;
// none at end of input.
tovrel::Expected<std::optional<std::string>, std::string> read_line(std::string_view prompt);

// The text as it is printed: hidden characters removed.
std::string clean(std::string_view text);

}  // namespace tovrel_app::owner
