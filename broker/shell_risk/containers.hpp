// Seeing through containers and package runners: the command that "docker exec web ..."
// or "docker compose run web ..." starts inside the container, and whether a segment
// runs a package through npx and its kin. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

// Index of the first argument at or after `start` that is not a container option (the
// 28 options that take a value are stepped over with their value); may be one past the end.
std::size_t skip_container_options(std::span<const std::string> args, std::size_t start);

// The command that a container exec or compose run/exec form starts, parsed; nothing when
// the segment is no such form or names no inner command. The first inner segment carries
// the outer segment's here-document and input redirection.
std::optional<Pipelines> container_command(const Segment& segment, bool* incomplete = nullptr);

// The words of the command that container_command parses, unparsed.
std::optional<std::vector<std::string>> container_inner_words(const Segment& segment);
// The same for the segment's effective words, computed by the caller.
std::optional<std::vector<std::string>> container_inner_words(std::span<const std::string> effective_words);

// A recognised container exec/run form that names no command, so the container's default
// command runs.
bool runs_default_container_command(const Segment& segment);
// The same for the segment's effective words, computed by the caller.
bool runs_default_container_command(std::span<const std::string> effective_words);

// npx, bunx, npm exec, pnpm dlx, yarn dlx, bun x.
bool is_package_runner(std::span<const std::string> words);

}  // namespace tovrel::broker::shell_risk
