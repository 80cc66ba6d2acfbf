// Tests only: the newest sync head of a team in a loopback relay's store, damaged as damage
// at rest or a relay that misbehaves would leave it, in each of the ways a pass refuses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "tests/support/loopback_relay.hpp"

namespace tovrel::testing {

struct HeadDamage {
  const char* name;
  std::function<std::string(std::string)> text;  // the head's new text from its old one
  bool bad_signature;                            // the signature becomes one no key verifies
};

inline std::vector<HeadDamage> head_damages() {
  return {
      {"signed by no device of the team", [](std::string text) { return text; }, true},
      {"text that is no head", [](std::string) { return std::string("not a sync head"); }, false},
      {"a head of another team",
       [](std::string text) {
         const auto at = text.find(" t_");
         return at == std::string::npos ? text : text.replace(at + 3, 10, "zzzzzzzzzz");
       },
       false},
  };
}

// Rewrites the team's newest head; the relay keeps the hash of the new text beside it, so
// it still takes a push that builds on that text. False when the store refused.
inline bool damage_newest_head(LoopbackRelay& relay, std::string_view team_id, const HeadDamage& damage) {
  const auto id = tovrel_relay::ids::TeamId::parse(team_id);
  auto team = id ? relay.running().hub()->team(*id) : nullptr;
  if (!team) return false;
  auto done = team->store()->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
    auto read = conn.prepare("SELECT head FROM sync_head ORDER BY version DESC LIMIT 1");
    if (!read || !read->step().value_or(false)) return tovrel::fail("relay_error", "no head");
    const std::string changed = damage.text(read->column_text(0));
    auto write = conn.prepare(
        "UPDATE sync_head SET head = ?1, head_sha256 = ?2 WHERE version = (SELECT max(version) FROM sync_head)");
    if (!write) return tovrel::fail("relay_error", "no update");
    write->bind(1, changed).bind_blob(2, crypto::sha256(codec::as_bytes(changed)));
    if (!write->run()) return tovrel::fail("relay_error", "not updated");
    if (damage.bad_signature && !conn.exec("UPDATE sync_head SET signature = x'3006020101020101' WHERE version = "
                                           "(SELECT max(version) FROM sync_head)")) {
      return tovrel::fail("relay_error", "not updated");
    }
    return {};
  });
  return done.has_value();
}

}  // namespace tovrel::testing
