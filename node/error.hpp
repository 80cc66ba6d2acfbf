// The node's owner-facing failure: a short code ("node_failed", "no_tailscale") and a
// sentence for the owner.
#pragma once

#include <string>

namespace tovrel::node {

struct NodeError {
  std::string code;
  std::string message;

  static NodeError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  bool operator==(const NodeError&) const = default;
};

}  // namespace tovrel::node
