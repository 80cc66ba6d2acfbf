// Action rules for version control and containers: git, the GitHub and GitLab
// command lines (gh, glab), docker and podman, kubectl and helm.
//
// Every rule takes the arguments after the program word, is pure, never fails, and
// answers "not a read", "not certain" or Change for whatever it does not list.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "broker/action_kind/kind.hpp"

namespace tovrel::broker::action_kind {

// Index of git's sub-command word after its global options, or nothing.
std::optional<std::size_t> git_subcommand(Args args);
// The kind of a git command.
ActionKind git(Args args);
// The kind of `git push` given the arguments after "push": Deploy, or Delete when it
// forces, prunes, mirrors or deletes refs.
ActionKind push(Args args);
// The kind that classification finds for this git command can be trusted.
bool git_certain(Args args);

// This gh or glab command only reads (`program` is "gh" or "glab").
bool gh(std::string_view program, Args args);
bool gh_certain(std::string_view program, Args args);

// This docker or podman command only reads.
bool docker(Args args);
// This docker or podman command is a change whose effect is well known.
bool docker_change(Args args);

// This kubectl command only reads.
bool kubectl(Args args);
bool kubectl_certain(Args args);

// The kind of a helm command, and whether it can be trusted.
ActionKind helm(Args args);
bool helm_certain(Args args);

}  // namespace tovrel::broker::action_kind
