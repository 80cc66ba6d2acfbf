/*
 * Turns account client errors into tunnel failures and hands the client's registration answer on
 * as the relay's node view.
 */
#include "connect/tunnel_access/registration.hpp"

namespace tovrel::connect::tunnel {

using node::tunnel::Failure;

// Five kinds share the one NoAccount failure. A refusal with a code keeps its code and status, for
// example tunnel_limit with 429, and a kind without a case becomes offline with the error's own
// sentence.
Failure from_connect(const ConnectError& error) {
  switch (error.kind()) {
    case ConnectErrorKind::SignInRefused: return {Failure::Kind::SignInRefused, {}, 0};
    case ConnectErrorKind::DeviceRemoved:
    case ConnectErrorKind::AccountRequired:
    case ConnectErrorKind::NoKey:
    case ConnectErrorKind::KeyGone:
    case ConnectErrorKind::NoAccount: return {Failure::Kind::NoAccount, {}, 0};
    case ConnectErrorKind::NotKnown: return {Failure::Kind::UnknownNode, {}, 0};
    case ConnectErrorKind::RefusedWithCode: return Failure::refused(error.code(), error.status());
    default: return Failure::offline(error.text());
  }
}

std::expected<tovrel_relay::api::TunnelNodeView, Failure> register_node(const client::ConnectClient& client,
                                                                        const SecretText& token, std::string_view name,
                                                                        std::string_view pin) {
  auto answer = client.register_node(token, name, pin);
  if (!answer) {
    // Checked before from_connect, which would report NotKnown as UnknownNode instead of as a
    // refusal.
    if (answer.error().kind() == ConnectErrorKind::NotKnown) return std::unexpected(Failure::refused("not_found", 404));
    return std::unexpected(from_connect(answer.error()));
  }
  auto& view = *answer;
  // The fields are given by position, so their order must follow TunnelNodeView. The strings are
  // moved out of the answer, which is not used again.
  return tovrel_relay::api::TunnelNodeView{std::move(view.node_id), std::move(view.account_id),
                                           std::move(view.device_id), std::move(view.name),
                                           std::move(view.pin), std::move(view.public_name),
                                           view.online, view.created_at};
}

}  // namespace tovrel::connect::tunnel
