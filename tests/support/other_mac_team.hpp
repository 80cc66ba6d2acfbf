// The vault's questions team on a loopback relay with a second Mac of the owner in it, for
// window tests where another computer asks or answers: this computer makes the team with the relay's
// team code, the other computer joins it with a device link that this computer confirms, and the
// vault trusts the other computer's key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_app/app.hpp"
#include "common/json.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "relay/records_api/links.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/support/loopback_relay.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::testing {

struct OtherMacTeam {
  std::string team;
  std::optional<vault::questions::QuestionKey> key;  // the vault's question key
  std::shared_ptr<sync::relay::member::Member> other;  // the other computer, signed in as itself
};

// `other_key` is the other computer's device key; the vault trusts it as `trusted_id`, named "Studio".
inline void make_other_mac_team(desktop::DesktopApp& app, LoopbackRelay& relay, const sync::relay_http::RelayUrl& url,
                                const sync::relay_crypto::DeviceKey& other_key, std::string_view trusted_id,
                                OtherMacTeam& out) {
  auto code = relay.team_code();
  ASSERT_TRUE(code);
  auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  vault::Vault& vault = *slot->vault;
  auto made = relay::membership::new_questions_team_at(url, code->view(), "Personal", "Ada's Mac");
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(relay::membership::keep_questions_membership(vault, *made, "Ada's Mac"));
  out.team = made->team_id;
  sync::relay::Session session(url, out.team, *sync::relay_crypto::DeviceKey::from_pkcs8(made->key_pkcs8.clone()),
                               static_cast<std::uint64_t>(made->device_id));
  auto link = sync::relay::devices::create_link(session, "https://connect.example");
  ASSERT_TRUE(link);
  auto join = sync::relay::json_request(
      "POST", "/v1/devices/link", nullptr,
      tovrel_relay::api::LinkRequestRef{std::string(link->code.view()), "Studio", other_key.public_key_b64()});
  ASSERT_TRUE(join && sync::relay::call<json::Json>(url, *join));
  auto pending = sync::relay::devices::pending_links(session, &*link);
  ASSERT_TRUE(pending && pending->size() == 1);
  auto added = sync::relay::devices::confirm_link(session, (*pending)[0]);
  ASSERT_TRUE(added);
  ASSERT_TRUE(vault.register_trusted_device(std::string(trusted_id), "Studio", vault::DeviceKind::Mac,
                                            other_key.public_key(), std::nullopt));
  ASSERT_TRUE(vault.set_trusted_device_relay_id(std::string(trusted_id), out.team, added->id));
  out.key.emplace(vault.question_key().value().value());
  auto other = sync::relay::member::Member::with_url(url, out.team, added->id, other_key.pkcs8().clone());
  ASSERT_TRUE(other);
  out.other = *other;
}

}  // namespace tovrel::testing
