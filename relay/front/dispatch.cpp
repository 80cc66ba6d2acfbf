/*
 * Takes one request to its service handler. A table indexed by endpoint tag says which principal
 * the service takes, which query values it reads and which of the two is checked first. The forms
 * are written here and the handlers are filled in from the services' own lists on first use.
 * dispatch runs the host check, the principal check and the query reading in the row's order, and
 * the first failure is the answer; only then does it build the ServiceCall and run the handler.
 */
#include "relay/front/dispatch.hpp"

#include <array>

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayResult;
using error::RelayStatus;

// The principal a service takes.
enum class Form : std::uint8_t {
  NotLookedAt,    // the route's need admitted only owners and managers
  Any,            // a member or an agent
  Member,
  DeviceMember,   // a member signed in with a device
  Agent,
  OwnHandler,     // the handler looks at it (a run request, after its body)
  Host,           // the host check, then a member
  Elsewhere,      // not served by this dispatcher
};

// One bit per value, so that a row can combine them: kAfter | kLimit is 2 | 16 = 18, and
// read_query tests each bit by itself.
enum Query : std::uint8_t { kNone = 0, kSince = 1, kAfter = 2, kWait = 4, kCollection = 8, kLimit = 16 };

// The defaults mean not served: a tag that forms() leaves out keeps Elsewhere and no handler, and
// dispatch refuses it.
struct Row {
  Form form = Form::Elsewhere;
  std::uint8_t query = kNone;
  bool principal_after_query = false;
  Handler handler = nullptr;
};

constexpr Row row(Form form, std::uint8_t query = kNone, bool after_query = false) {
  return Row{form, query, after_query, nullptr};
}

using Table = std::array<Row, 71>;

// Tags index the array directly and operator[] does not check the range, so the table's size must
// stay above the highest tag value.
Table forms() {
  Table t{};
  t[E::Me] = row(Form::Any);
  for (auto tag : {E::EnrollDevice, E::ListDevices, E::RevokeDevice, E::SetKeyHolder, E::CreateLink, E::ListLinks,
                   E::ConfirmLink, E::RefuseLink, E::ConfirmJoin, E::RefuseJoin, E::Leave, E::ChangeRole,
                   E::CreateInvite, E::RevokeMember, E::CreateCollection, E::ListCollections, E::PutPolicy,
                   E::CreateItem, E::ArchiveItem, E::CreateGrant, E::RevokeGrant, E::CreateAgent, E::ListAgents,
                   E::RevokeAgent, E::DenyApproval, E::PostReceipt}) {
    t[tag] = row(Form::Member);
  }
  t[E::ListItems] = row(Form::Member, kCollection);
  for (auto tag : {E::ListJoins, E::ListInvites, E::ListMembers, E::ListGrants, E::ListApprovals, E::Approve}) {
    t[tag] = row(Form::NotLookedAt);
  }
  t[E::ListAudit] = row(Form::NotLookedAt, kAfter | kLimit);
  t[E::Access] = row(Form::Agent);
  t[E::RequestRun] = row(Form::OwnHandler);
  // The rows that can wait set the last argument, so a malformed query is reported before a wrong
  // principal.
  t[E::GetRun] = row(Form::Agent, kWait, true);
  t[E::EndRun] = row(Form::Agent);
  t[E::ListHostRequests] = row(Form::Host, kWait, true);
  t[E::ReleaseHostRequest] = row(Form::Host);
  t[E::DenyHostRequest] = row(Form::Host);
  for (auto tag : {E::PostQuestion, E::PostAnswer, E::SettleQuestion, E::PutPushToken, E::DeletePushToken,
                   E::PutPushHandle, E::DeletePushHandle, E::PutFeed, E::DeleteFeed, E::PostAction, E::SettleAction}) {
    t[tag] = row(Form::DeviceMember);
  }
  t[E::ListQuestions] = row(Form::DeviceMember, kSince | kWait, true);
  t[E::ListAnswers] = row(Form::DeviceMember, kAfter | kWait, true);
  t[E::ListFeed] = row(Form::DeviceMember, kSince | kWait, true);
  t[E::ListActions] = row(Form::DeviceMember, kAfter | kWait, true);
  t[E::GetAction] = row(Form::DeviceMember, kWait, true);
  return t;
}

// Built once, on the first call; C++ makes the initialization of a function's static variable
// thread-safe. Afterwards the table is only read, so requests need no lock.
const Table& table() {
  static const Table built = [] {
    Table t = forms();
    for (auto handlers : {admin_handlers(), device_handlers(), join_handlers(), run_handlers(),
                          sync_receipt_handlers(), question_handlers(), push_handlers(), feed_handlers()}) {
      // Sets the handler alone and keeps the form. Should two lists name the same tag, the later
      // list wins.
      for (const auto& [tag, handler] : handlers) t[tag].handler = handler;
    }
    return t;
  }();
  return built;
}

// Reads only the values that the row asks for; others in the query are ignored and keep their
// defaults. The first bad value ends the reading.
RelayResult<QueryValues> read_query(std::string_view query, std::uint8_t wanted) {
  QueryValues out;
  const auto read = [&](Query which, std::string_view name, std::uint64_t& into) -> RelayStatus {
    if (!(wanted & which)) return {};
    auto n = number(query, name);
    if (!n) return tovrel::fail(n.error());
    // A value missing from the query leaves the default of QueryValues in place.
    into = n->value_or(into);
    return {};
  };
  if (auto ok = read(kSince, "since", out.since); !ok) return tovrel::fail(ok.error());
  if (auto ok = read(kAfter, "after", out.after); !ok) return tovrel::fail(ok.error());
  if (wanted & kWait) {
    auto wait = wait_of(query);
    if (!wait) return tovrel::fail(wait.error());
    out.wait = *wait;
  }
  if (wanted & kCollection) {
    auto collection = number(query, "collection");
    if (!collection) return tovrel::fail(collection.error());
    // Stays optional, unlike the numbers above, so the handler can tell a missing collection from
    // a given one.
    out.collection = *collection;
  }
  if (auto ok = read(kLimit, "limit", out.limit); !ok) return tovrel::fail(ok.error());
  // Both bounds are allowed. The check also covers the default limit, but only for rows that read
  // one.
  if ((wanted & kLimit) && (out.limit < kMinAuditLimit || out.limit > kMaxAuditLimit)) {
    return tovrel::fail("invalid_request", "The limit is from 1 to 500.");
  }
  return out;
}

// The member that the service takes, or none for forms without one.
RelayResult<const auth::MemberAuth*> check_form(Form form, const std::optional<auth::Principal>& principal) {
  const auth::MemberAuth* member = auth::member_of(principal);
  switch (form) {
    case Form::Any:
      if (!principal) return tovrel::fail(auth::unauthenticated());
      // Null when the principal is an agent, so a handler of this form must look at the principal
      // itself.
      return member;
    case Form::Member:
    case Form::Host:
      if (!member) return tovrel::fail(auth::unauthenticated());
      return member;
    case Form::DeviceMember:
      if (auto device = device_member_of(principal); !device) return tovrel::fail(device.error());
      return member;
    case Form::Agent:
      if (!auth::agent_of(principal)) return tovrel::fail(auth::unauthenticated());
      return nullptr;
    case Form::NotLookedAt:
    case Form::OwnHandler:
    case Form::Elsewhere:
      // The handler gets no member here, even if one is signed in, and has to use the call's
      // principal.
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// Returns a copy, so the result does not depend on how long the principal lives.
RelayResult<auth::MemberAuth> device_member_of(const std::optional<auth::Principal>& principal) {
  const auto* member = auth::member_of(principal);
  if (!member || !member->device) return tovrel::fail(auth::unauthenticated());
  return *member;
}

RelayResult<Json> dispatch(const DispatchArgs& args) {
  const auto tag = args.endpoint.tag;
  if (tag == E::Mcp) return tovrel::fail("relay_error", "MCP is served elsewhere.");
  // Mcp was turned away above, before its tag could be used as an index.
  const Row& r = table()[tag];
  // Both parts are needed: a row may have a form while no service list gave it a handler, and
  // calling that would be a null call.
  if (r.form == Form::Elsewhere || !r.handler) return tovrel::fail("relay_error", "This endpoint is served elsewhere.");
  // The host endpoints are the owner's key-holder device's before anything else is read.
  if (r.form == Form::Host) {
    const auto* member = auth::member_of(args.principal);
    if (!member) return tovrel::fail(auth::unauthenticated());
    // Runs before the query is read, so a caller without host rights learns nothing about mistakes
    // in its query, even on rows that check the principal last.
    if (auto host = authorize_host(args.core, *member); !host) return tovrel::fail(host.error());
  }
  const auto* member = auth::member_of(args.principal);
  if (!r.principal_after_query) {
    auto checked = check_form(r.form, args.principal);
    if (!checked) return tovrel::fail(checked.error());
    member = *checked;
  }
  auto query = read_query(args.query, r.query);
  if (!query) return tovrel::fail(query.error());
  // The other half of the choice above: check_form runs exactly once for each request, either
  // before or after the query.
  if (r.principal_after_query) {
    auto checked = check_form(r.form, args.principal);
    if (!checked) return tovrel::fail(checked.error());
    member = *checked;
  }
  const ServiceCall call{args.core, args.endpoint, args.principal, member,   *query,
                         args.body, args.push_summary, args.may_wait, args.now};
  return r.handler(call);
}

}  // namespace tovrel_relay::server::http
