// Standing permissions of an agent on an item: operation grants (one named operation,
// for connector calls) and execution grants (run commands with the item's secret in one
// folder or any folder, in mode "allow" or "ask", under an execution rule).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vault/agent_records/exec_rule.hpp"

namespace tovrel::vault::agents {

inline constexpr std::size_t kMaxOperationBytes = 64;
inline constexpr std::size_t kMaxGrantItems = 64;
inline constexpr std::size_t kMaxProjectDirBytes = 1024;

struct GrantSummary {
  std::int64_t agent_id = 0;
  std::uint64_t item_id = 0;
  std::string operation;
  friend bool operator==(const GrantSummary&, const GrantSummary&) = default;
};

// Where an execution grant holds: any folder, or one absolute project folder.
struct GrantPlace {
  struct AnyFolder {
    friend bool operator==(const AnyFolder&, const AnyFolder&) = default;
  };
  struct ProjectDir {
    std::string path;
    friend bool operator==(const ProjectDir&, const ProjectDir&) = default;
  };
  std::variant<AnyFolder, ProjectDir> where;

  static GrantPlace any_folder() { return {AnyFolder{}}; }
  static GrantPlace project_dir(std::string path) { return {ProjectDir{std::move(path)}}; }
  friend bool operator==(const GrantPlace&, const GrantPlace&) = default;
};

struct ExecGrant {
  std::int64_t agent_id = 0;
  std::uint64_t item_id = 0;
  GrantPlace place = GrantPlace::any_folder();
  bool allow = false;  // mode "allow"; false is mode "ask"
  ExecRule rule;
  friend bool operator==(const ExecGrant&, const ExecGrant&) = default;
};

// 1 to 64 bytes of a-z, 0-9, "_" and "-".
bool valid_operation(std::string_view operation);

}  // namespace tovrel::vault::agents
