// The team command line's arguments: one `Command` per invocation, with its options checked
// and converted, or the usage error with its exact message. Parsing reads no file, no
// environment variable and no input, and calls no relay: what needs settings or the relay is
// the commands' business. Every "--json" before the child delimiter is already gone
// (relay/cli_team/entry.hpp).
// Pure functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "relay/cli_team/cli_error.hpp"
#include "relay/records_api/collections.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::cli::args {

using Args = std::span<const std::string>;

// The options of a collection policy.
struct PolicyFlags {
  std::optional<api::PolicyMode> mode;
  std::vector<std::string> allow_prefix;
  std::vector<std::string> forbid;
  std::optional<std::uint32_t> max_runs_per_hour;
  std::optional<std::string> instruction;
  std::optional<std::uint64_t> rule_expires_at;

  // The relay's policy: bouncer when no mode is given, the empty instruction when none.
  api::Policy into_policy() const;
  friend bool operator==(const PolicyFlags&, const PolicyFlags&) = default;
};

struct RunArgs {
  std::vector<std::uint64_t> items;  // in the order typed, no repeats, at least one
  std::string purpose;               // not blank
  std::optional<std::string> request;
  std::optional<std::uint64_t> ttl;   // seconds
  std::optional<std::uint64_t> wait;  // seconds
  std::optional<std::string> cwd;
  std::vector<std::string> command;  // the child and its arguments, at least one word
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// Passed on unchecked; the command and the relay check them.
struct ItemAddArgs {
  std::uint64_t collection = 0;
  std::string name;
  std::string env;          // the variable the value is given under
  std::string environment;  // the deployment environment
  std::optional<std::string> provider;
  std::vector<std::string> hosts;  // in the order typed, repeats kept
  std::optional<std::string> risk;
  std::optional<std::string> scope;
  std::optional<std::string> reversibility;
  bool allow_broad_host = false;
  friend bool operator==(const ItemAddArgs&, const ItemAddArgs&) = default;
};

// One parsed command. Ids are never 0.
struct Command {
  struct ForTeam;  // a member command with "--team ID"
  struct Help {};
  struct Version {};
  struct Init {
    std::string relay;
  };
  struct Create {
    std::string relay;
    std::string team;  // the new team's name
    std::string name;  // the owner's member name
    std::optional<std::string> device;
  };
  struct Join {
    std::optional<std::string> relay;
    std::optional<std::string> device;
    std::optional<std::string> name;
    bool no_wait = false;
    bool resume = false;
  };
  struct Me {};
  struct Invite {
    std::vector<std::uint64_t> grants;  // collection ids
    std::optional<std::string> name;
    std::optional<std::uint32_t> hours;
    bool shared = false;
    api::Role role = api::Role::member;
  };
  struct Invites {};
  struct Members {};
  struct MemberRevoke {
    std::uint64_t id = 0;
  };
  struct MemberRole {
    std::uint64_t id = 0;
    api::Role role = api::Role::member;
  };
  struct DeviceEnroll {
    std::optional<std::string> name;
  };
  struct DeviceList {};
  struct DeviceRevoke {
    std::uint64_t id = 0;
  };
  struct DeviceKeyHolder {
    std::uint64_t id = 0;
  };
  struct DeviceAdd {};
  struct DeviceLink {
    std::optional<std::string> relay;
    std::optional<std::string> device;
    bool no_wait = false;
    bool resume = false;
  };
  struct DevicePending {};
  struct DeviceConfirm {
    std::uint64_t id = 0;
    std::string words;  // as typed: the six safety words
  };
  struct DeviceRefuse {
    std::uint64_t id = 0;
  };
  struct Joins {};
  struct Confirm {
    std::uint64_t id = 0;
    std::string words;
  };
  struct Refuse {
    std::uint64_t id = 0;
  };
  struct Leave {};
  struct TeamList {};
  struct TeamUse {
    std::string team;  // as typed
  };
  struct CollectionCreate {
    std::string name;
    PolicyFlags policy;
  };
  struct CollectionList {};
  struct CollectionPolicy {
    std::uint64_t id = 0;
    PolicyFlags policy;
  };
  struct ItemAdd {
    ItemAddArgs item;
  };
  struct ItemList {
    std::optional<std::uint64_t> collection;
  };
  struct ItemArchive {
    std::uint64_t id = 0;
  };
  struct Grant {
    std::uint64_t collection = 0;
    std::uint64_t member = 0;
  };
  struct Grants {};
  struct RevokeGrant {
    std::uint64_t grant = 0;
  };
  struct AgentCreate {
    std::string name;
    std::optional<std::uint32_t> days;
  };
  struct AgentList {};
  struct AgentRevoke {
    std::uint64_t id = 0;
  };
  struct Pending {};
  struct Approve {
    std::uint64_t run_id = 0;
    std::optional<std::string> reason;
  };
  struct Deny {
    std::uint64_t run_id = 0;
    std::optional<std::string> reason;
  };
  struct Audit {
    std::optional<std::uint64_t> after;
    std::optional<std::uint32_t> limit;
  };
  struct Access {};
  struct Run {
    RunArgs run;
  };
  struct Mcp {};
  struct Host {
    bool dialog = false;
    bool ask_all = false;
    std::optional<std::uint32_t> auto_limit;
  };
  struct HostInstall {
    bool ask_all = false;
    std::optional<std::uint32_t> auto_limit;
  };
  struct HostUninstall {};
  struct HostStatus {};

  using Kind =
      std::variant<std::unique_ptr<ForTeam>, Help, Version, Init, Create, Join, Me, Invite, Invites, Members,
                   MemberRevoke, MemberRole, DeviceEnroll, DeviceList, DeviceRevoke, DeviceKeyHolder, DeviceAdd,
                   DeviceLink, DevicePending, DeviceConfirm, DeviceRefuse, Joins, Confirm, Refuse, Leave, TeamList,
                   TeamUse, CollectionCreate, CollectionList, CollectionPolicy, ItemAdd, ItemList, ItemArchive, Grant,
                   Grants, RevokeGrant, AgentCreate, AgentList, AgentRevoke, Pending, Approve, Deny, Audit, Access, Run,
                   Mcp, Host, HostInstall, HostUninstall, HostStatus>;
  Kind kind;

  // Only what a kind of command is made from: an unconstrained converting constructor would
  // also be asked about std::expected<Command, …>, whose constraints then depend on themselves.
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Command> && std::is_constructible_v<Kind, T>) Command(T value)
      : kind(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Command(ForTeam value);          // NOLINT(google-explicit-constructor)

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  // The wrapper's inner command, or this one.
  const Command& inner() const;
  // The team text of a "--team" wrapper.
  const std::string* team() const;
};

struct Command::ForTeam {
  std::string team;  // as typed
  Command command;
};

// Plain arguments, valued options and switches of one command, each in typed order; names
// are stored without "--".
struct Scan {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> switches;

  // Exactly `count` plain arguments, else "Usage: tovrel-team {usage}".
  std::expected<std::span<const std::string>, CliError> positional(std::size_t count, std::string_view usage) const;
  // At most one value.
  std::expected<std::optional<std::string>, CliError> one(std::string_view name) const;
  // Exactly one value.
  std::expected<std::string, CliError> required(std::string_view name) const;
  bool has_switch(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, CliError> num32(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, CliError> num64(std::string_view name) const;
  // Every value of a repeatable option.
  std::vector<std::string> all(std::string_view name) const;
};

// The parser's entry: team selection, then the command.
std::expected<Command, CliError> parse(Args args);
// The command whose word is the first argument, without team selection.
std::expected<Command, CliError> parse_command(Args args);
// The commands of one group word, from the arguments after it.
std::expected<Command, CliError> team(Args args);
std::expected<Command, CliError> item(Args args);
std::expected<Command, CliError> device(Args args);
std::expected<Command, CliError> agent(Args args);
std::expected<Command, CliError> host(Args args);

std::expected<Scan, CliError> scan(Args args, std::span<const std::string_view> valued,
                                   std::span<const std::string_view> switches);

// An unsigned 64-bit number that is not 0; `label` names it in the message.
std::expected<std::uint64_t, CliError> parse_id(std::string_view label, std::string_view text);
std::expected<api::Role, CliError> parse_role(std::string_view text);
std::expected<std::uint64_t, CliError> id_argument(Args args, std::string_view usage);
std::expected<std::pair<std::uint64_t, std::string>, CliError> confirmation(Args args, std::string_view usage);
std::expected<void, CliError> no_args(Args args);

struct Enrollment {
  std::optional<std::string> relay;
  std::optional<std::string> device;
  bool resume = false;
};
std::expected<Enrollment, CliError> enrollment_options(const Scan& scan, bool relay_required);
std::expected<PolicyFlags, CliError> policy_flags(const Scan& scan);

// The text of `help`: the list of commands.
extern const std::string_view kHelp;

}  // namespace tovrel_relay::cli::args
