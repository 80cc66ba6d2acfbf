// The typed client of Tovrel Connect, the hosted account service: one blocking operation
// per route of its API under "/v1/account" and "/v1/tunnel/nodes". Each operation checks
// its ids, builds its request with a deadline 30 s ahead, runs it through the typed calls
// of the relay client (busy retries and rate limits included) and turns a failure into a
// `ConnectError` with a fixed sentence. Bearer tokens, signatures and statements are the
// caller's; the client keeps nothing but the service origin.
//
// Thread-safety: a client never changes after it is made; any number of threads may use
// it at once. `configured` and `configured_origin` do no network work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connect/client/bodies.hpp"
#include "connect/client/records.hpp"
#include "connect/error.hpp"
#include "connect/share/bodies.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::connect::client {

using sync::relay::ApiError;
using sync::relay_http::RelayUrl;
using sync::relay_http::Request;

// The environment variable that points the client at another service (tests, self-hosting).
inline constexpr std::string_view kOriginVariable = "TOVREL_CONNECT_URL";
inline constexpr auto kOperationDeadline = std::chrono::seconds(30);
inline constexpr std::string_view kPeerReads = "peer-reads";
inline constexpr std::string_view kPeerCalls = "peer-calls";

// The service origin in force: TOVREL_CONNECT_URL when it holds more than white space
// (unchanged; it is logged once per value), else the build's own origin. Read anew at
// every call.
std::string configured_origin();
// The build's own origin of the hosted service, which TOVREL_CONNECT_URL overrides.
std::string_view build_origin();

// The account error of a failed call.
ConnectError connect_error(ApiError error, std::string_view origin = {});

class ConnectClient {
 public:
  explicit ConnectClient(RelayUrl origin) : origin_(std::move(origin)) {}
  // The client of `configured_origin()`; "That value is not valid." when it does not parse.
  static ConnectResult<ConnectClient> configured();

  const RelayUrl& origin() const { return origin_; }

  // A request the caller prepared (a join cancel), with its deadline set here.
  ConnectResult<JoinId> send(Request request) const;

  // The account and signing in.
  ConnectResult<AccountCreated> create_account(const CreateAccount& body) const;
  ConnectResult<AccountView> account(const SecretText& token) const;
  ConnectResult<AccountDeleted> delete_account(const SecretText& token) const;
  ConnectResult<Challenge> challenge(const ChallengeRequest& body) const;
  // One attempt only; a 403 "device_removed" says that this device was removed.
  ConnectResult<api::AccountToken> token(const TokenRequest& body) const;
  ConnectResult<RecoverAnswer> recover(const RecoverBody& body) const;
  ConnectResult<api::AccountRecoveryRotated> rotate_recovery(const SecretText& token, const RecoveryRotate& body) const;

  // Devices.
  ConnectResult<JoinAnswer> join(const JoinBody& body) const;
  ConnectResult<LinkAnswer> link(const SecretText& token, std::string_view link_hash) const;
  ConnectResult<std::vector<api::AccountPendingJoin>> pending(const SecretText& token) const;
  ConnectResult<DeviceView> confirm(const SecretText& token, std::uint64_t pending_id, std::string_view public_key,
                                    std::uint64_t version, std::string_view statement) const;
  ConnectResult<JoinId> refuse(const SecretText& token, std::uint64_t pending_id) const;
  ConnectResult<RevokeAnswer> revoke(const SecretText& token, std::string_view device_id, std::uint64_t version,
                                     std::string_view statement) const;

  // The family or team group.
  ConnectResult<GroupDetail> group(const SecretText& token) const;
  ConnectResult<InviteAnswer> invite(const SecretText& token, std::string_view role) const;
  ConnectResult<GroupJoined> join_group(const SecretText& token, std::string_view code) const;
  ConnectResult<MemberRemoved> remove_member(const SecretText& token, std::string_view account_id) const;
  ConnectResult<GroupMember> confirm_member(const SecretText& token, std::string_view account_id) const;

  // Vault stores and tunnel nodes.
  ConnectResult<std::vector<VaultStoreView>> vault_stores(const SecretText& token) const;
  ConnectResult<VaultStoreView> create_vault_store(const SecretText& token, const VaultCreate& body) const;
  ConnectResult<api::VaultStoreDeleted> delete_vault_store(const SecretText& token, std::string_view team_id) const;
  ConnectResult<StoreDevice> add_store_device(const SecretText& token, std::string_view team_id,
                                              std::string_view device_id, std::string_view public_key) const;
  ConnectResult<TunnelNodeView> register_node(const SecretText& token, std::string_view name,
                                              std::string_view pin) const;

  // Sharing between accounts. The answers are the sharing code's own records, handed back
  // unread; the calls share the rate limits of their scope.
  template <class Answer>
  ConnectResult<Answer> peer_lists(const SecretText& token, const share::PeerListsRequest& body) const {
    return with_body<Answer>("POST", "/v1/account/peers/lists", &token, body, kPeerReads);
  }
  template <class Answer>
  ConnectResult<Answer> peer_view(const SecretText& token, std::string_view account_id) const {
    if (!valid_account(account_id)) return invalid();
    return without_body<Answer>("GET", "/v1/account/peers/" + std::string(account_id), token, kPeerReads);
  }
  template <class Answer>
  ConnectResult<Answer> append_list(const SecretText& token, const share::ListAppend& body) const {
    return with_body<Answer>("POST", "/v1/account/list", &token, body, kPeerCalls);
  }
  template <class Answer>
  ConnectResult<std::vector<Answer>> peer_pending(const SecretText& token) const {
    return without_body<std::vector<Answer>>("GET", "/v1/account/peers/pending", token, kPeerCalls);
  }
  template <class Answer>
  ConnectResult<Answer> peer_join(const SecretText& token, const share::PeerJoinBody& body) const {
    return with_body<Answer>("POST", "/v1/account/peers/join", &token, body, kPeerCalls);
  }
  template <class Answer>
  ConnectResult<Answer> peer_join_end(const SecretText& token, std::uint64_t id) const {
    return with_body<Answer>("DELETE", "/v1/account/peers/join/" + std::to_string(id), &token, share::Empty{},
                             kPeerCalls);
  }
  template <class Answer>
  ConnectResult<Answer> peer_link(const SecretText& token, const share::PeerLinkRequest& body) const {
    return with_body<Answer>("POST", "/v1/account/peers/link", &token, body, kPeerCalls);
  }

 private:
  // How an operation calls: with busy retries, once, or under a rate-limit scope.
  enum class Form : std::uint8_t { Call, Single, Scope };

  static bool valid_account(std::string_view id);
  static std::unexpected<ConnectError> invalid() { return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue)); }

  template <class T>
  ConnectResult<T> run(Request request, Form form, std::string_view scope) const {
    request.deadline = sync::relay_http::Clock::now() + kOperationDeadline;
    auto result = form == Form::Scope    ? sync::relay::call_in_scope<T>(origin_, request, scope)
                  : form == Form::Single ? sync::relay::call_without_busy_retries<T>(origin_, request)
                                         : sync::relay::call<T>(origin_, request);
    if (!result) return std::unexpected(connect_error(std::move(result.error()), origin_.origin));
    return std::move(*result);
  }

  template <class T, class Body>
  ConnectResult<T> with_body(sync::relay_http::Method method, std::string_view path, const SecretText* token,
                             const Body& body, std::string_view scope = {}, Form form = Form::Call) const {
    auto request = sync::relay::json_request(method, path, token, body);
    if (!request) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
    return run<T>(std::move(*request), scope.empty() ? form : Form::Scope, scope);
  }

  template <class T>
  ConnectResult<T> without_body(sync::relay_http::Method method, std::string path, const SecretText& token,
                                std::string_view scope = {}) const {
    Request request;
    request.method = method;
    request.path = std::move(path);
    request.token = &token;
    return run<T>(std::move(request), scope.empty() ? Form::Call : Form::Scope, scope);
  }

  RelayUrl origin_;
};

}  // namespace tovrel::connect::client
