/*
 * Answers the sync endpoints that work on the request itself: reading the head, downloading a
 * snapshot, pushing one and deleting. respond_sync turns the principal into a sync caller, then
 * picks a responder by endpoint tag. Each responder owns the request and moves it into a single
 * answer, so every early return has to respond first. Failures of the sync calls go through
 * respond_sync_error, which can add headers, while bad query values and headers get a plain error.
 */
#include "relay/front/sync_requests.hpp"

#include <limits>

#include "common/codec.hpp"
#include "relay/front/answers.hpp"
#include "relay/front/auth.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/sync_routes/snapshots.hpp"

namespace tovrel_relay::server::http {
namespace {

using plainhttp::Request;

// A name or value that does not form a valid header is left out, and the response goes out without
// it.
void add(std::vector<Header>& headers, std::string_view name, std::string_view value) {
  if (auto header = Header::from_bytes(name, value)) headers.push_back(std::move(*header));
}

void respond_sync_error(Request request, const sync::SyncError& failure) {
  std::vector<Header> extra;
  // Both headers are optional and depend on the failure: a version becomes the ETag, and a retry
  // time becomes Retry-After.
  if (failure.etag) add(extra, "ETag", etag_value(*failure.etag));
  if (failure.retry_after) add(extra, "Retry-After", std::to_string(*failure.retry_after));
  const auto status = static_cast<std::uint16_t>(error::status_of(failure.error.code));
  respond_json_with(std::move(request), status, failure_envelope(failure.error),
                    failure.error.code == "payload_too_large", std::move(extra));
}

// Shared by head and push, so a device learns the current version from the ETag in the same form
// after either one.
void respond_view(Request request, const api::SyncHeadView& view) {
  std::vector<Header> extra;
  add(extra, "ETag", etag_value(view.version));
  respond_json_with(std::move(request), 200, success_envelope(api::to_value(view)), false, std::move(extra));
}

void respond_head(const CoreHandle& team, const sync::Caller& caller, std::string_view query, Request request,
                  std::uint64_t now) {
  // The result has two layers: an error for a value that cannot be read, and an empty optional for
  // one that is absent. An absent `since` counts as 0.
  auto since = number(query, "since");
  if (!since) return respond_error(std::move(request), since.error());
  auto wait = wait_of(query);
  if (!wait) return respond_error(std::move(request), wait.error());
  auto view = sync::head(*team, caller, since->value_or(0), *wait, now);
  if (!view) return respond_sync_error(std::move(request), view.error());
  respond_view(std::move(request), *view);
}

void respond_snapshot(const CoreHandle& team, const sync::Caller& caller, std::string_view query, Request request,
                      std::uint64_t now) {
  auto version = number(query, "version");
  if (!version) return respond_error(std::move(request), version.error());
  // Unlike `since`, an absent version has no default, so the inner optional is checked before it
  // is dereferenced below.
  if (!*version) return respond_error(std::move(request), {"invalid_request", "The query value `version` is required."});
  auto opened = sync::open_snapshot(*team, caller, **version, now);
  if (!opened) return respond_sync_error(std::move(request), opened.error());
  // Only the file is moved out of `opened`; its row is still needed for the headers and for the
  // record of the fetch.
  auto response = plainhttp::Response::from_file(std::move(opened->file));
  // The pairs own their strings, since several values are temporaries. Only the first pair spells
  // out its type, and the others take it from there. Head and signature are bytes, so they are
  // base64url encoded to fit in a header.
  for (auto [name, value] : {std::pair<std::string_view, std::string>{"Content-Type", "application/octet-stream"},
                             {"Cache-Control", "no-store"},
                             {"ETag", etag_value(opened->row.version)},
                             {"X-Tovrel-Sync-Head", tovrel::codec::base64url_encode(tovrel::codec::as_bytes(opened->row.head))},
                             {"X-Tovrel-Sync-Signature", tovrel::codec::base64url_encode(opened->row.signature)}}) {
    if (auto header = Header::from_bytes(name, value)) response.add_header(std::move(*header));
  }
  // Sent with its length: a device checks the size before it hashes.
  response.set_chunked_threshold(std::numeric_limits<std::size_t>::max());
  const std::uint64_t served = opened->row.version;
  // A fetch is recorded only if respond() reports success. The clock is read again because sending
  // a file can take a while, and the outcome of recording is ignored because the answer has
  // already gone out.
  if (request.respond(std::move(response))) (void)sync::record_fetch(*team, caller, served, now_unix());
}

void respond_push(const CoreHandle& team, const Route& route, const std::optional<std::string>& token,
                  const sync::Caller& caller, Request request, std::uint64_t now) {
  // The headers are checked before the body is read, so a push with bad headers is refused without
  // consuming its upload.
  auto pushed = sync::PushRequest::from_headers(request.headers());
  if (!pushed) return respond_error(std::move(request), pushed.error());
  // Lets the push check the caller again at a later time, since the body is still being read while
  // it runs. It authenticates the token from scratch with the route's need and builds a new
  // caller. It captures by reference, so it must not be kept beyond this function.
  const sync::Reauthenticate again = [&](std::uint64_t later) -> error::RelayResult<sync::Caller> {
    auto principal = authenticate(*team, route.need, token, later);
    if (!principal) return std::unexpected(principal.error());
    auto renewed = sync_caller(*principal);
    if (!renewed) return tovrel::fail(auth::unauthenticated());
    return std::move(*renewed);
  };
  auto view = sync::push(*team, caller, *pushed, request.as_reader(), again, now);
  if (!view) return respond_sync_error(std::move(request), view.error());
  respond_view(std::move(request), *view);
}

void respond_delete(const CoreHandle& team, const sync::Caller& caller, Request request, std::uint64_t now) {
  const auto value = plainhttp::header_value(request.headers(), "If-Match");
  // A missing header and one that does not parse both end up empty and get the same refusal, so
  // nothing is deleted without a version to compare.
  const auto if_match = value ? sync::parse_if_match(*value) : std::nullopt;
  if (!if_match) {
    return respond_error(std::move(request),
                         {"invalid_request", "If-Match is required: the version in quotes, such as \"3\"."});
  }
  auto deleted = sync::delete_all(*team, caller, *if_match, now);
  if (!deleted) return respond_sync_error(std::move(request), deleted.error());
  respond_ok(std::move(request), api::to_value(*deleted));
}

}  // namespace

// Gives nothing when the principal is not a member or the member has no device, because a sync
// caller is identified by both ids. Callers answer that as unauthenticated.
std::optional<sync::Caller> sync_caller(const std::optional<auth::Principal>& principal) {
  const auth::MemberAuth* member = auth::member_of(principal);
  if (!member || !member->device) return std::nullopt;
  // Any role other than Owner or Manager maps to plain member, the lowest of the three.
  const auto role = member->role == auth::Role::Owner     ? api::Role::owner
                    : member->role == auth::Role::Manager ? api::Role::manager
                                                          : api::Role::member;
  // The closure holds its own copy of the member, so it does not depend on the principal's
  // lifetime. Its `owner` flag lets each check ask for an owner or settle for any member.
  return sync::Caller{member->id, member->device->id, role,
                      [held = *member](tovrel::sql::Connection& conn, bool owner, std::uint64_t now) {
                        return auth::require_member(conn, held, owner ? auth::Need::Owner : auth::Need::Member, now);
                      }};
}

void respond_sync(const RequestContext& context, const CoreHandle& team, const Route& route,
                  const std::optional<std::string>& token, const std::optional<auth::Principal>& principal,
                  Request request) {
  // Comes before the switch, so even a tag that is not served here is answered as unauthenticated
  // when there is no sync caller.
  auto caller = sync_caller(principal);
  if (!caller) return respond_error(std::move(request), auth::unauthenticated());
  switch (route.endpoint.tag) {
    case Endpoint::GetSyncHead: return respond_head(team, *caller, context.query, std::move(request), context.now);
    case Endpoint::GetSnapshot: return respond_snapshot(team, *caller, context.query, std::move(request), context.now);
    case Endpoint::PutSnapshot: return respond_push(team, route, token, *caller, std::move(request), context.now);
    case Endpoint::DeleteSync: return respond_delete(team, *caller, std::move(request), context.now);
    default: return respond_error(std::move(request), service_unavailable());
  }
}

}  // namespace tovrel_relay::server::http
