// The command line's arguments as one owner-wire command: `tovrel <command> [--field
// value]... [--json]`. The command is the wire name ("item_list", or "item-list"); each
// option names a field of it ("--item", "--query"), or a member of its credential,
// declaration or rule record ("--name", "--risk", "--allow"). Secret values never come from
// arguments: a secret field names where it is read from ("--secret-file PATH",
// "--secret-stdin", "--secret-prompt"), and a required one without a source is asked for at
// the terminal (or read from standard input when that is not a terminal). Paths are sent
// absolute, as the app resolves nothing against the caller's folder. Thread-safe (no state).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "owner/wire/request.hpp"

namespace tovrel::cli {

namespace wire = owner::wire;

// Where one secret value is read from.
struct SecretSource {
  enum class From { Prompt, PromptTwice, File, Stdin };
  std::string field;      // "secret", "current", "new", or the credential's "secret" / "key_passphrase"
  bool in_item = false;   // a member of the command's credential record
  From from = From::Prompt;
  std::filesystem::path file;
  std::string prompt;
  std::string repeat_prompt;
};

struct Invocation {
  wire::Command command{wire::CommandName::Status};
  bool json = false;
  std::vector<SecretSource> secrets;  // read after parsing, in this order
};

// The command and its options; a usage error has the code "usage" and a sentence.
// `stdin_is_terminal` decides where a required secret without a source comes from.
[[nodiscard]] Result<Invocation> parse(std::span<const std::string> args, bool stdin_is_terminal);

// A command's form as `tovrel help` lists it, read from the same tables as `parse`: the
// command word, then one part per option or option group ("--item ITEM", "[--archived]").
std::vector<std::string> command_form(wire::CommandName name);

// Reads each secret source into the command (prompts at "/dev/tty", files, stdin).
[[nodiscard]] Status read_secrets(Invocation& invocation);

}  // namespace tovrel::cli
