/*
 * Turns a list of argument strings into one wire command plus a list of places to read its secrets
 * from, and renders a command's options as help text. parse resolves the command word, then hands
 * each option to a Parser that writes straight into the Invocation's command and secrets; once the
 * options run out, it adds default secret sources and checks required fields. read_secrets is a
 * separate step for after parse: it walks the collected sources in order and stores each value in
 * the same command. The wire field table drives both parsing and help, while the local key lists
 * cover the members of record fields.
 */
#include "cli/arguments.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "owner/terminal/terminal.hpp"

namespace tovrel::cli {

namespace {

using wire::Command;
using wire::FieldSpec;
using wire::FieldType;
using wire::FieldValue;

// The result converts to any Result or to Status, so each caller can return it directly whatever
// its own value type is.
std::unexpected<Error> usage(std::string message) { return fail("usage", std::move(message)); }

// A key added here also needs a branch in item_text, whose last line sends every unmatched key to
// public_key.
constexpr std::string_view kItemTexts[] = {"name",     "service",    "project",   "notes", "username",
                                           "host",     "database",   "field_name", "public_key"};
// These count as secrets only for a command with an Item field, and are given by source, not by
// value.
constexpr std::string_view kItemSecrets[] = {"secret", "key_passphrase"};
// A key added here also needs a branch in declaration_text, or its value lands in provider.
constexpr std::string_view kDeclarationTexts[] = {"project", "environment", "risk", "scope", "reversibility", "provider"};
// take_rule accepts a key because it is in this list, so a new one without a branch there would
// use up its value and store nothing.
constexpr std::string_view kRuleTexts[] = {"allow", "forbid", "expires_hours", "max_runs_per_hour", "instruction"};
// Fields that hold a file path on this machine; the app is in another folder.
constexpr std::pair<std::string_view, std::string_view> kPathFields[] = {{"backup", "path"}, {"restore", "backup"}};

bool contains(std::span<const std::string_view> list, std::string_view key) {
  for (auto k : list) {
    if (k == key) return true;
  }
  return false;
}

// Turns "--key-passphrase" into "key_passphrase", the spelling the field tables use;
// "--key_passphrase" gives the same key. The option must have at least two characters, as substr
// throws otherwise; parse has already checked for the leading dashes.
std::string option_key(std::string_view option) {
  std::string key(option.substr(2));
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

// Accepts plain decimal digits up to and including max. from_chars takes no leading space or sign
// for an unsigned type, so "-1" fails; "12x" fails because end stops before the x, and a value too
// large for 64 bits fails through ec.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

std::string_view secret_prompt(std::string_view field) {
  if (field == "current") return "Current passphrase: ";
  if (field == "new") return "New passphrase: ";
  if (field == "key_passphrase") return "Key passphrase: ";
  return "Secret value: ";
}

// Fills a command and its secret list through references, so both must outlive it. Call take for
// each option first, then add_default_sources, then finish.
class Parser {
 public:
  Parser(Command& command, std::vector<SecretSource>& secrets) : command_(command), secrets_(secrets) {}

  // Takes the option at `args[i]` (and its value); returns how many arguments it used.
  Result<std::size_t> take(std::span<const std::string> args, std::size_t i) {
    // The checks below run in a fixed order: secret sources, the command's own fields, record
    // members, then the two refusals. The first match wins, so a command's own field hides a
    // record member with the same key.
    const std::string key = option_key(args[i]);
    const std::optional<std::string_view> value =
        i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
    if (auto used = take_secret_source(key, value)) return std::move(*used);
    // Record fields are skipped because they are filled member by member. For item_add, whose
    // "item" field is a record, "--item" therefore falls through to the "has no option" error.
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      if (spec.key == key && spec.type != FieldType::Item && spec.type != FieldType::Declaration &&
          spec.type != FieldType::Rule) {
        return take_field(spec, args[i], value);
      }
    }
    // item_field creates the record if it is not there yet, even when the key turns out not to
    // match. That changes nothing in the end, as finish creates it too. The input is null when the
    // command has no Item field.
    if (ItemInputRef item = item_field(); item.input && contains(kItemTexts, key)) {
      if (!value) return missing(args[i]);
      // Points into the record held by the command, so the assignment is the store itself. Giving
      // the option again replaces the earlier text.
      std::optional<std::string>* member = item_text(*item.input, key);
      *member = std::string(*value);
      return 2;
    }
    if (ItemInputRef item = item_field(); item.input && key == "kind") {
      if (!value) return missing(args[i]);
      auto kind = vault::kind_from_str(*value);
      if (!kind) return usage(fmt::format("--kind is one of api_key, login, ssh_key, database, custom, not \"{}\".", *value));
      item.input->kind = *kind;
      return 2;
    }
    // Unlike the text members, this one adds up: each use appends another label.
    if (ItemInputRef item = item_field(); item.input && key == "remove_detail") {
      if (!value) return missing(args[i]);
      item.input->remove_details.emplace_back(*value);
      return 2;
    }
    // "project" is in both the item and the declaration list. The item check comes first, so a
    // command with both records would give it to the item.
    if (auto* declaration = record<wire::DeclarationInput>(FieldType::Declaration);
        declaration && contains(kDeclarationTexts, key)) {
      if (!value) return missing(args[i]);
      *declaration_text(*declaration, key) = std::string(*value);
      return 2;
    }
    if (auto* rule = record<wire::RuleInput>(FieldType::Rule)) {
      // An empty result means the key is no rule member, and the search goes on to the refusals
      // below.
      if (auto used = take_rule(*rule, key, args[i], value)) return *used;
    }
    // Reached for an item's secret members; a command's own secret field is refused with the same
    // sentence in take_field. The message repeats the option but not the value typed after it, so
    // the secret is not echoed.
    if (is_secret_key(key)) {
      return usage(fmt::format("Tovrel does not take secret values as arguments. Use --{0}-file PATH, --{0}-stdin or "
                               "--{0}-prompt.",
                               args[i].substr(2)));
    }
    return usage(fmt::format("The command {} has no option {}.", wire::command_text(command_.name()), args[i]));
  }

  // Every required secret without a source is asked for.
  void add_default_sources(bool stdin_is_terminal) {
    // Standard input can feed one secret only, so the first secret without a source gets it and
    // later ones are prompted for. With piped input, change_passphrase reads "current" from
    // standard input and asks for "new" at the terminal.
    bool stdin_taken = false;
    for (const auto& s : secrets_) stdin_taken = stdin_taken || s.from == SecretSource::From::Stdin;
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      // Only the command's own secret fields are looked at. An item's secret members get no
      // default, so item_add without a source option asks for nothing.
      if (spec.type != FieldType::Secret || has_source(std::string(spec.key), false)) continue;
      SecretSource source;
      source.field = std::string(spec.key);
      if (!stdin_is_terminal && !stdin_taken) {
        source.from = SecretSource::From::Stdin;
        stdin_taken = true;
      } else {
        // A new passphrase is typed twice, so that a typing mistake shows before it is set.
        source.from = spec.key == "new" ? SecretSource::From::PromptTwice : SecretSource::From::Prompt;
      }
      fill_prompts(source);
      secrets_.push_back(std::move(source));
    }
  }

  Status finish() {
    // A record is made of its own options; none given is an empty record.
    (void)record<wire::ItemInput>(FieldType::Item);
    (void)record<wire::DeclarationInput>(FieldType::Declaration);
    (void)record<wire::RuleInput>(FieldType::Rule);
    // The record calls above have already filled record fields, so a required record is not
    // reported as missing here. Secrets are passed over because their values arrive later, in
    // read_secrets.
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      const FieldValue* value = command_.field(spec.key);
      // Whether a field is set is what counts, not its value: an explicit false or 0 is given.
      const bool given = value && !std::holds_alternative<std::monostate>(*value);
      if (spec.presence == wire::Presence::Required && !given && spec.type != FieldType::Secret) {
        return usage(fmt::format("The command {} needs --{}.", wire::command_text(command_.name()), spec.key));
      }
    }
    return {};
  }

 private:
  struct ItemInputRef {
    wire::ItemInput* input = nullptr;
  };

  Result<std::size_t> missing(std::string_view option) { return usage(fmt::format("{} needs a value.", option)); }

  // Item secrets count only if the command has an Item field; for other commands
  // "--key-passphrase" is simply an unknown option.
  bool is_secret_key(std::string_view key) const {
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      if (spec.key == key && spec.type == FieldType::Secret) return true;
    }
    return has_item() && contains(kItemSecrets, key);
  }

  bool has_item() const {
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      if (spec.type == FieldType::Item) return true;
    }
    return false;
  }

  // The name alone does not identify a secret, since "secret" can be a command's own field or an
  // item's member; in_item tells them apart.
  bool has_source(const std::string& field, bool in_item) const {
    for (const auto& s : secrets_) {
      if (s.field == field && s.in_item == in_item) return true;
    }
    return false;
  }

  // Reads field and from, so both must be set before the call.
  static void fill_prompts(SecretSource& source) {
    source.prompt = secret_prompt(source.field);
    if (source.from == SecretSource::From::PromptTwice) source.repeat_prompt = "Repeat new passphrase: ";
  }

  // "--secret-file PATH", "--secret-stdin", "--secret-prompt" for each secret field.
  std::optional<Result<std::size_t>> take_secret_source(const std::string& key, std::optional<std::string_view> value) {
    // Three outcomes: empty when the option names no secret source, so take tries its other
    // tables; a count of arguments used; or a usage error. For example, "key_passphrase_file"
    // loses "_file" and leaves the field "key_passphrase".
    for (std::string_view suffix : {"_file", "_stdin", "_prompt"}) {
      if (!key.ends_with(suffix)) continue;
      const std::string field = key.substr(0, key.size() - suffix.size());
      // An ordinary field may happen to end in one of these suffixes, so this is not an error yet.
      if (!is_secret_key(field)) return std::nullopt;
      // When the command has an Item field, "secret" and "key_passphrase" belong to that record;
      // any other secret is a field of the command itself.
      const bool top = !(has_item() && contains(kItemSecrets, field));
      if (has_source(field, !top)) return usage(fmt::format("The secret {} has two sources.", field));
      SecretSource source;
      source.field = field;
      source.in_item = !top;
      std::size_t used = 1;
      if (suffix == "_file") {
        if (!value) return missing("--" + key);
        source.from = SecretSource::From::File;
        // Made absolute now, so read_secrets opens the same file even if the working directory
        // changes in between.
        source.file = std::filesystem::absolute(std::filesystem::path(*value));
        used = 2;
      } else if (suffix == "_stdin") {
        // Covers sources of both kinds, the command's own and the item's, because they share the
        // one stream.
        for (const auto& s : secrets_) {
          if (s.from == SecretSource::From::Stdin) return usage("Only one secret can come from standard input.");
        }
        source.from = SecretSource::From::Stdin;
      } else {
        source.from = field == "new" ? SecretSource::From::PromptTwice : SecretSource::From::Prompt;
      }
      fill_prompts(source);
      secrets_.push_back(std::move(source));
      return used;
    }
    return std::nullopt;
  }

  // Works in two stages. Bool and Secret come before the check for a missing value, because a Bool
  // may stand alone and a Secret is refused with or without one; the types after it all need a
  // value.
  Result<std::size_t> take_field(const FieldSpec& spec, std::string_view option, std::optional<std::string_view> value) {
    const std::string_view name = wire::command_text(command_.name());
    // Returns 2 for the option and its value. A Bool standing alone must not use it, or parse
    // would skip the next argument.
    auto set = [&](FieldValue v) -> Result<std::size_t> {
      if (!command_.set(spec.key, std::move(v))) return usage(fmt::format("{} cannot be set here.", option));
      return 2;
    };
    switch (spec.type) {
      case FieldType::Bool:
        // Only the exact words true and false are taken as the value. In "--copy --json" the flag
        // is set and "--json" is left for parse; in "--archived yes" the flag is set and parse
        // then refuses "yes".
        if (value && (*value == "true" || *value == "false")) return set(*value == "true");
        if (!command_.set(spec.key, true)) return usage(fmt::format("{} cannot be set here.", option));
        return 1;
      case FieldType::Secret:
        return usage(fmt::format("Tovrel does not take secret values as arguments. Use --{0}-file PATH, --{0}-stdin "
                                 "or --{0}-prompt.",
                                 option.substr(2)));
      default: break;
    }
    if (!value) return missing(option);
    switch (spec.type) {
      case FieldType::Text: {
        // Matches on command and key together, so a field called "path" in some other command is
        // sent as typed.
        for (const auto& [command, key] : kPathFields) {
          if (command == name && key == spec.key) {
            return set(std::filesystem::absolute(std::filesystem::path(*value)).string());
          }
        }
        return set(std::string(*value));
      }
      case FieldType::U32:
      case FieldType::U64: {
        // Both widths are handled and stored as 64-bit numbers; only the limit differs. For a U32
        // field 4294967295 passes and 4294967296 is refused, and the message names the limit that
        // applies.
        const auto max = spec.type == FieldType::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                     : std::numeric_limits<std::uint64_t>::max();
        auto n = number(*value, max);
        if (!n) return usage(fmt::format("{} needs a whole number from 0 to {}.", option, max));
        return set(*n);
      }
      case FieldType::Texts: {
        std::vector<std::string> list;
        // set replaces the whole field, so the list so far is copied, extended and stored again.
        // "--items 1 --items 2" ends as {"1", "2"}.
        if (const auto* have = command_.texts(spec.key)) list = *have;
        list.emplace_back(*value);
        return set(std::move(list));
      }
      case FieldType::Mode:
        if (*value == "ask") return set(wire::GrantMode::Ask);
        if (*value == "bouncer") return set(wire::GrantMode::Bouncer);
        return usage(fmt::format("{} is ask or bouncer.", option));
      case FieldType::Variables: {
        // Splits at the first equals sign: "3=API_TOKEN" gives the id 3 and the name API_TOKEN,
        // and any later "=" stays in the name. No "=" at all and an id that is not a number get
        // the same message.
        const auto eq = value->find('=');
        auto id = eq == std::string_view::npos ? std::nullopt : number(value->substr(0, eq), UINT64_MAX);
        if (!id) return usage(fmt::format("{} takes ITEM_ID=NAME.", option));
        std::vector<wire::VariableInput> list;
        if (const auto* have = command_.variables(spec.key)) list = *have;
        list.push_back({*id, std::string(value->substr(eq + 1))});
        return set(std::move(list));
      }
      default: return usage(fmt::format("{} cannot be set here.", option));
    }
  }

  // Returns empty for a key that is not a rule member, otherwise 2 or a usage error. allow and
  // forbid grow with each use; the other members keep the last value given.
  std::optional<Result<std::size_t>> take_rule(wire::RuleInput& rule, const std::string& key, std::string_view option,
                                               std::optional<std::string_view> value) {
    if (!contains(kRuleTexts, key)) return std::nullopt;
    if (!value) return missing(option);
    if (key == "allow") rule.allow.emplace_back(*value);
    if (key == "forbid") rule.forbid.emplace_back(*value);
    if (key == "instruction") rule.instruction = std::string(*value);
    if (key == "expires_hours" || key == "max_runs_per_hour") {
      // The limit passed here is what makes the narrowing cast below lossless.
      auto n = number(*value, std::numeric_limits<std::uint32_t>::max());
      if (!n) return usage(fmt::format("{} needs a whole number.", option));
      (key == "expires_hours" ? rule.expires_hours : rule.max_runs_per_hour) = static_cast<std::uint32_t>(*n);
    }
    return Result<std::size_t>(2);
  }

  // Finds the command's first field of the given type and returns a pointer to the record stored
  // there, or null if the command has none. T must be the input struct that belongs to that type,
  // or get_if yields null. Callers use the pointer at once and ask again for the next option.
  template <class T>
  T* record(FieldType type) {
    for (const FieldSpec& spec : wire::command_fields(command_.name())) {
      if (spec.type != type) continue;
      const FieldValue* have = command_.field(spec.key);
      // Sets an empty record only where nothing is stored yet; otherwise each option would wipe
      // the members set by the ones before it.
      if (!have || std::holds_alternative<std::monostate>(*have)) (void)command_.set(spec.key, T{});
      return const_cast<T*>(std::get_if<T>(command_.field(spec.key)));
    }
    return nullptr;
  }

  ItemInputRef item_field() { return {record<wire::ItemInput>(FieldType::Item)}; }

  // The key must come from kItemTexts; whatever matches no branch is treated as public_key.
  static std::optional<std::string>* item_text(wire::ItemInput& item, std::string_view key) {
    if (key == "name") return &item.name;
    if (key == "service") return &item.service;
    if (key == "project") return &item.project;
    if (key == "notes") return &item.notes;
    if (key == "username") return &item.username;
    if (key == "host") return &item.host;
    if (key == "database") return &item.database;
    if (key == "field_name") return &item.field_name;
    return &item.public_key;
  }

  // The key must come from kDeclarationTexts; whatever matches no branch is treated as provider.
  static std::optional<std::string>* declaration_text(wire::DeclarationInput& d, std::string_view key) {
    if (key == "project") return &d.project;
    if (key == "environment") return &d.environment;
    if (key == "risk") return &d.risk;
    if (key == "scope") return &d.scope;
    if (key == "reversibility") return &d.reversibility;
    return &d.provider;
  }

  Command& command_;
  std::vector<SecretSource>& secrets_;
};

// ---- the forms that `tovrel help` lists, from the tables that the parser reads ----

std::string option_of(std::string_view key) {
  // The reverse of option_key: "key_passphrase" becomes "--key-passphrase".
  std::string option = "--";
  for (char c : key) option.push_back(c == '_' ? '-' : c);
  return option;
}

// Changes ASCII letters only, whatever the locale, and keeps underscores: "field_name" becomes
// "FIELD_NAME".
std::string upper(std::string_view key) {
  std::string out;
  for (char c : key) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return out;
}

std::string secret_form(std::string_view key) {
  const std::string o = option_of(key);
  return fmt::format("[{0}-prompt | {0}-file PATH | {0}-stdin]", o);
}

// What a record's own options look like: a credential, a declaration or a rule.
void record_forms(FieldType type, std::vector<std::string>& out) {
  switch (type) {
    case FieldType::Item:
      for (std::string_view key : kItemTexts) {
        out.push_back(fmt::format("[{} {}]", option_of(key), upper(key)));
        // kind is parsed apart from the text members, so it is not in the list and has to be added
        // by hand.
        if (key == "name") out.push_back("[--kind api_key|login|ssh_key|database|custom]");
      }
      for (std::string_view key : kItemSecrets) out.push_back(secret_form(key));
      out.push_back("[--remove-detail LABEL]...");
      return;
    case FieldType::Declaration:
      for (std::string_view key : kDeclarationTexts) {
        // The choices are spelled out for the reader of the help only; take stores the text of
        // these members as given. "project" takes the general form at the end.
        if (key == "environment") out.push_back("[--environment local|development|staging|production]");
        else if (key == "risk") out.push_back("[--risk low|medium|high]");
        else if (key == "scope") out.push_back("[--scope read-only|read-write|admin]");
        else if (key == "reversibility") out.push_back("[--reversibility reversible|partial|irreversible]");
        else if (key == "provider") out.push_back("[--provider PROVIDER|none]");
        else out.push_back(fmt::format("[{} {}]", option_of(key), upper(key)));
      }
      return;
    case FieldType::Rule:
      for (std::string_view key : kRuleTexts) {
        // Gives "[--allow PATTERN]..." for members that can be repeated, "[--expires-hours N]" for
        // numbers and "[--instruction TEXT]" for the rest.
        const bool many = key == "allow" || key == "forbid";
        const bool count = key == "expires_hours" || key == "max_runs_per_hour";
        out.push_back(fmt::format("[{} {}]{}", option_of(key), count ? "N" : many ? "PATTERN" : "TEXT", many ? "..." : ""));
      }
      return;
    default: return;
  }
}

// Gives the form without the brackets that mark an optional field; command_form adds those. A
// repeatable field shows one plain use and then a bracketed repeat, since a required one needs at
// least one.
std::string field_form(const FieldSpec& spec) {
  const std::string o = option_of(spec.key);
  switch (spec.type) {
    // Alone it says true; a required one is written out either way.
    case FieldType::Bool: return spec.presence == wire::Presence::Required ? o + " true|false" : o;
    case FieldType::U32:
    case FieldType::U64: return o + " N";
    case FieldType::Texts: return fmt::format("{0} {1} [{0} {1}]...", o, upper(spec.key));
    case FieldType::Mode: return o + " ask|bouncer";
    case FieldType::Variables: return fmt::format("{0} ITEM_ID=NAME [{0} ITEM_ID=NAME]...", o);
    default: return fmt::format("{} {}", o, upper(spec.key));
  }
}

}  // namespace

std::vector<std::string> command_form(wire::CommandName name) {
  std::vector<std::string> parts{std::string(wire::command_text(name))};
  for (const FieldSpec& spec : wire::command_fields(name)) {
    switch (spec.type) {
      case FieldType::Item:
      case FieldType::Declaration:
      // No brackets go round the group, as each member already carries its own.
      case FieldType::Rule: record_forms(spec.type, parts); break;
      // A secret is asked for at the terminal when no source is named.
      case FieldType::Secret: parts.push_back(secret_form(spec.key)); break;
      default: {
        const std::string form = field_form(spec);
        const bool optional = spec.presence != wire::Presence::Required;
        // An optional list gets its own form, "[--x X]...", because wrapping the result of
        // field_form would put brackets inside brackets.
        parts.push_back(optional && spec.type == FieldType::Texts ? fmt::format("[{} {}]...", option_of(spec.key),
                                                                                upper(spec.key))
                        : optional ? "[" + form + "]"
                                   : form);
      }
    }
  }
  // parse handles this option itself for every command, so no field table lists it.
  parts.emplace_back("[--json]");
  return parts;
}

Result<Invocation> parse(std::span<const std::string> args, bool stdin_is_terminal) {
  if (args.empty()) return usage("Name a command.");
  std::string word = args[0];
  // Lets "item-list" stand for "item_list". The error below still quotes the word as it was typed.
  for (char& c : word) {
    if (c == '-') c = '_';
  }
  const auto name = wire::command_from(word);
  if (!name) return usage(fmt::format("{} is not a Tovrel command.", args[0]));
  Invocation invocation;
  invocation.command = Command(*name);
  Parser parser(invocation.command, invocation.secrets);
  // The loop header does not advance i; each branch moves it by the number of arguments it used.
  for (std::size_t i = 1; i < args.size();) {
    // Accepted at any place where an option can begin. Right after an option that needs a value it
    // is taken as that value, so "--query --json" searches for "--json".
    if (args[i] == "--json") {
      invocation.json = true;
      ++i;
      continue;
    }
    // A bare "--" is refused as well, so take always gets a key that is not empty.
    if (!args[i].starts_with("--") || args[i].size() == 2) {
      return usage(fmt::format("{} is not an option; options begin with --.", args[i]));
    }
    auto used = parser.take(args, i);
    if (!used) return std::unexpected(used.error());
    i += *used;
  }
  // Must wait until all options are read: a default added earlier would make a source named later
  // count as the second one.
  parser.add_default_sources(stdin_is_terminal);
  if (auto done = parser.finish(); !done) return std::unexpected(done.error());
  return invocation;
}

// Stops at the first source that fails; values read before it stay in the command, so a caller
// should not use the command after an error.
Status read_secrets(Invocation& invocation) {
  namespace terminal = owner::terminal;
  for (const SecretSource& source : invocation.secrets) {
    Result<SecretText> value = [&]() -> Result<SecretText> {
      switch (source.from) {
        case SecretSource::From::Prompt: return terminal::read_hidden(source.prompt);
        case SecretSource::From::PromptTwice: return terminal::read_hidden_twice(source.prompt, source.repeat_prompt);
        case SecretSource::From::File: return terminal::read_file_secret(source.file);
        case SecretSource::From::Stdin: return terminal::read_stdin_secret();
      }
      // Reached only if from holds a value outside the enum; the switch returns for all four
      // sources.
      return fail("io", "unknown secret source");
    }();
    if (!value) return fail("io", fmt::format("Tovrel could not read the {}: {}. Nothing was sent.",
                                              source.field == "key_passphrase" ? "key passphrase" : source.field,
                                              value.error().message));
    if (!source.in_item) {
      if (!invocation.command.set(source.field, std::move(*value))) return fail("io", "The secret has no field.");
      continue;
    }
    for (const wire::FieldSpec& spec : wire::command_fields(invocation.command.name())) {
      if (spec.type != wire::FieldType::Item) continue;
      auto* item = const_cast<wire::ItemInput*>(invocation.command.item(spec.key));
      // parse leaves an item record in place, so this creates one only for an Invocation that was
      // put together some other way.
      if (!item) {
        (void)invocation.command.set(spec.key, wire::ItemInput{});
        item = const_cast<wire::ItemInput*>(invocation.command.item(spec.key));
      }
      (source.field == "secret" ? item->secret : item->key_passphrase) = std::move(*value);
    }
  }
  return {};
}

}  // namespace tovrel::cli
