#include "broker/shell_risk/secret_lexicon.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::among;
using scan::holds;


constexpr std::array<std::string_view, 5> kSecretWords = {"env", "keys", "secret", "secrets", "credentials"};
constexpr std::array<std::string_view, 6> kPrintWords = {"log", "show", "dump", "echo", "print", "reveal"};
constexpr std::array<std::string_view, 15> kRevealOptions = {
    "--reveal",         "--show-secrets",    "--with-secrets", "--reveal-secrets", "--show-secret",
    "--plaintext",      "--include-secrets", "--with-decryption", "--unmask",       "--kv",
    "--decrypt",        "--show-sensitive",  "--show-values",  "--show-password",  "--show-token"};
constexpr std::array<std::string_view, 4> kFormatOptions = {"-o", "--output", "--format", "--output-format"};
constexpr std::array<std::string_view, 2> kDotenvFormats = {"env", "dotenv"};
constexpr std::array<std::string_view, 9> kPhraseHeads = {"api",     "access",  "secret",  "client", "bearer",
                                                          "private", "service", "session", "refresh"};
constexpr std::array<std::string_view, 6> kPhraseTails = {"key", "keys", "token", "secret", "tokens", "secrets"};
constexpr std::array<std::string_view, 9> kTokenWords = {"token",   "tokens",     "passwd",      "password",
                                                         "passwords", "apikey",   "apikeys",     "credential",
                                                         "credentials"};
constexpr std::array<std::string_view, 10> kMintWords = {"new",   "mint",   "roll",   "issue",    "reset",
                                                         "renew", "create", "rotate", "generate", "regenerate"};
constexpr std::array<std::string_view, 36> kChangeWords = {
    "set",    "unset",  "put",    "add",    "edit",   "update",  "upload",  "push",   "sync",
    "import", "delete", "rm",     "remove", "encrypt", "rekey",  "destroy", "load",   "apply",
    "use",    "switch", "login",  "logout", "init",   "write",   "create",  "new",    "generate",
    "rotate", "reset",  "revoke", "disable", "enable", "link",   "unlink",  "purge",  "clear"};
constexpr std::array<std::string_view, 11> kStoreWords = {"var",        "vars",       "creds",      "dotenv",
                                                          "variable",   "variables",  "connection", "connections",
                                                          "credential", "credentials", "appsettings"};
constexpr std::array<std::string_view, 18> kReadWords = {"get",    "cat",    "show",   "view",   "dump",  "read",
                                                         "pull",   "fill",   "print",  "value",  "values", "export",
                                                         "reveal", "access", "unseal", "decrypt", "display",
                                                         "download"};
constexpr std::array<std::string_view, 2> kListWords = {"ls", "list"};
constexpr std::array<std::string_view, 7> kEnvReadWords = {"get", "cat", "pull", "dump", "show", "view", "print"};
constexpr std::array<std::string_view, 17> kStoreWriteTargets = {
    "secret",      "secrets",  "variable", "variables", "parameter", "parameters", "credential", "credentials",
    "appsettings", "keyvault", "settings", "var",       "vars",      "env",        "vault",      "kv",
    "config"};
constexpr std::array<std::string_view, 11> kStoreWriteVerbs = {"set",  "put",    "add",    "store", "write", "create",
                                                               "import", "upload", "save", "push",  "approve"};
constexpr std::array<std::string_view, 5> kLoginAdditions = {"add", "set", "init", "activate", "configure"};
constexpr std::array<std::string_view, 15> kActionWords = {"add",    "set",    "put",    "init",     "save",
                                                           "push",   "login",  "store",  "write",    "create",
                                                           "import", "upload", "activate", "configure", "approve"};

bool has_phrase(const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (among(parts[i], kPhraseHeads) && among(parts[i + 1], kPhraseTails)) return true;
  }
  return false;
}

std::string_view trim_dashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

}  // namespace

void check_reveal_words(const packs::Command& view, std::vector<std::string>& flags) {
  for (const std::string& arg : view.args) {
    std::size_t count = 0;
    bool secret = false;
    bool print = false;
    scan::any_word(arg, [&](std::string_view word) {
      ++count;
      secret = secret || among(word, kSecretWords);
      print = print || among(word, kPrintWords);
      return false;
    });
    if (count >= 2 && secret && print) {
      flags.emplace_back("secret_output");
      return;
    }
  }
}

void check_command_lexicon(const packs::Command& view, std::vector<std::string>& flags) {
  check_command_lexicon(view, CommandPath::of(view), flags);
}

void check_credential_stores(const packs::Command& view, std::vector<std::string>& flags) {
  check_credential_stores(view, CommandPath::of(view), flags);
}

void check_command_lexicon(const packs::Command& view, const CommandPath& path, std::vector<std::string>& flags) {
  const auto options = option_names(view.args);
  if (std::any_of(options.begin(), options.end(), [](std::string_view o) { return among(o, kRevealOptions); })) {
    flags.emplace_back("secret_output");
    return;
  }
  if (names_only(view.args)) return;
  for (std::size_t i = 0; i < view.args.size(); ++i) {
    const std::string_view arg = view.args[i];
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value = eq != std::string_view::npos ? arg.substr(eq + 1)
                                   : i + 1 < view.args.size()  ? std::string_view(view.args[i + 1])
                                                               : std::string_view();
    if (among(name, kFormatOptions) && among(value, kDotenvFormats)) {
      flags.emplace_back("secret_output");
      return;
    }
  }
  const auto& parts = path.parts;
  const bool phrase = has_phrase(parts);
  if ((phrase || holds(parts, kTokenWords)) && holds(parts, kMintWords)) {
    flags.emplace_back("secret_output");
    return;
  }
  if (holds(parts, kChangeWords) ||
      std::any_of(options.begin(), options.end(), [](std::string_view o) { return among(trim_dashes(o), kChangeWords); })) {
    return;
  }
  const bool store = holds(parts, kStoreWords);
  const bool store_first = holds(path.subcommand_parts, kStoreWords);
  const bool reveal = phrase || std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return is_secret_word(p); });
  const bool read = holds(parts, kReadWords) || CommandPath::has_pair(parts);
  const bool listing = holds(parts, kListWords);
  const bool env_read = holds(parts, "env") && holds(parts, kEnvReadWords);
  if (env_read || (store && (read || listing || store_first)) || (reveal && read)) flags.emplace_back("secret_output");
}

void check_credential_stores(const packs::Command& view, const CommandPath& path, std::vector<std::string>& flags) {
  for (const std::string& arg : view.args) {
    if (arg.find("git-credential") != std::string::npos || arg.starts_with("credential.helper")) {
      flags.emplace_back("secret_output");
      return;
    }
  }
  const auto& parts = path.parts;
  bool may_take_secret = false;
  if (holds(parts, "remote")) {
    may_take_secret = holds(parts, "add") || holds(parts, "set");
  } else {
    may_take_secret = holds(parts, "login") || (holds(parts, "auth") && holds(parts, kLoginAdditions)) ||
                      (holds(parts, kStoreWriteTargets) && holds(parts, kStoreWriteVerbs)) ||
                      (holds(parts, "configure") && holds(parts, "set"));
  }
  if (!may_take_secret) return;
  for (std::size_t k = 0; k < view.args.size(); ++k) {
    const std::string& arg = view.args[k];
    if (arg.empty() || arg.front() == '-' || !is_command_word(arg)) continue;
    if (!holds(word_parts(arg), kActionWords)) continue;
    const auto argv = view.effective_argv;
    for (std::size_t j = k + 2; j < argv.size(); ++j) {
      if (refs_secret(argv[j], view.secret_names)) {
        flags.emplace_back("secret_output");
        return;
      }
    }
    return;
  }
}

}  // namespace tovrel::broker::shell_risk
