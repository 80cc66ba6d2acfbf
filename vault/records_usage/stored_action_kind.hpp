// The kind of an agent's action, as command analysis classifies it and as the vault's
// use log, answers and scopes store it ("read", "change", "deploy", "delete").
#pragma once

#include <optional>
#include <string_view>

namespace tovrel::vault {

enum class ActionKind { Read, Change, Deploy, Delete };

constexpr std::string_view action_kind_text(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read: return "read";
    case ActionKind::Change: return "change";
    case ActionKind::Deploy: return "deploy";
    case ActionKind::Delete: return "delete";
  }
  return "read";
}

constexpr std::optional<ActionKind> parse_action_kind(std::string_view text) {
  if (text == "read") return ActionKind::Read;
  if (text == "change") return ActionKind::Change;
  if (text == "deploy") return ActionKind::Deploy;
  if (text == "delete") return ActionKind::Delete;
  return std::nullopt;
}

}  // namespace tovrel::vault
