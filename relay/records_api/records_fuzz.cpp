// Feeds arbitrary bytes to every reader of the relay's records. Whatever reads must write
// back to text that reads again and writes to the same bytes: the relay hashes the compact
// form of some bodies, and a client's answer must mean what the relay wrote.
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/records_api/agents.hpp"
#include "relay/records_api/approvals.hpp"
#include "relay/records_api/audit_access.hpp"
#include "relay/records_api/collections.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/feed.hpp"
#include "relay/records_api/host_release.hpp"
#include "relay/records_api/items.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"
#include "relay/records_api/peers.hpp"
#include "relay/records_api/questions.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/records_api/sync_heads.hpp"
#include "relay/records_api/team.hpp"
#include "relay/records_api/team_creation.hpp"
#include "relay/records_api/tunnel.hpp"
#include "relay/records_api/vault_stores.hpp"

namespace api = tovrel_relay::api;

namespace {

// Exercises the reader alone: a refused input is a normal outcome, and only a crash or a sanitizer
// report counts. It asks for no writer, so it also suits records that have no compact form.
template <class T>
void body(std::string_view text) {
  (void)api::read_body<T>(text);
}

// A body the relay rewrites compact: the rewriting reads back to itself.
template <class T>
void compact_body(std::string_view text) {
  // Most inputs are refused here; the round trip only concerns those that read.
  auto read = api::read_body<T>(text);
  if (!read) return;
  // The first rewriting may differ from the input, which can hold whitespace, another key order or
  // the array form. For DecisionRequest, [] becomes {}, and from then on the text must stay the
  // same.
  const std::string once = api::compact(*read);
  auto again = api::read_body<T>(once);
  // The trap ends the process, which makes libFuzzer report the input. A rewriting that no longer
  // reads is as much a failure as one that changes.
  if (!again || api::compact(*again) != once) __builtin_trap();
}

// For answers whose writing is not checked here; the reader only has to survive the input.
template <class T>
void answer(std::string_view text) {
  (void)api::read_answer<T>(text);
}

// An answer the relay writes: what it writes reads back to the same text.
template <class T>
void written_answer(std::string_view text) {
  // A type used here needs its reader, `answer_text` and `to_value` all instantiated, or the
  // fuzzer does not link.
  auto read = api::read_answer<T>(text);
  if (!read) return;
  const std::string once = api::answer_text(*read);
  // Text written straight from the record must equal the dump of its document, so both have to
  // order keys and escape strings alike.
  if (api::to_value(*read).dump() != once) __builtin_trap();
  auto again = api::read_answer<T>(once);
  // Unknown keys are lost in the first writing: {"id":7,"x":1} read as Created gives {"id":7},
  // which must then repeat itself exactly.
  if (!again || api::answer_text(*again) != once) __builtin_trap();
}

}  // namespace

// One input goes through every reader below in turn, so a single corpus serves all records. No
// state is kept between calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view copies nothing and the bytes have no terminating zero, so the size alone marks the
  // end.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // EmptyRequest has only a body reader, so `compact_body` would not link for it.
  body<api::EmptyRequest>(text);
  written_answer<api::Created>(text);

  compact_body<api::RunRequest>(text);
  // This reader starts from a document, so the text is parsed first, with the same depth limit of
  // 128 as the text readers; text that does not parse is passed over.
  if (auto parsed = tovrel::json::parse_strict(text, 128)) (void)api::read_value<api::RunRequest>(*parsed);
  written_answer<api::RunView>(text);
  // SessionView is also a field of RunView. Feeding it alone reaches its reader without a valid
  // run around it.
  written_answer<api::SessionView>(text);
  // The plain reading refuses blank input, while the optional reading that follows takes it as {};
  // both paths need covering.
  compact_body<api::DecisionRequest>(text);
  (void)api::read_optional_body<api::DecisionRequest>(text);

  compact_body<api::AgentCreate>(text);
  written_answer<api::AgentList>(text);
  compact_body<api::GrantCreate>(text);
  written_answer<api::GrantList>(text);
  written_answer<api::ApprovalList>(text);
  written_answer<api::HostRequestList>(text);
  compact_body<api::ReleaseRequest>(text);

  body<api::ReceiptRequest>(text);
  body<api::QuestionPost>(text);
  body<api::EnvelopePost>(text);
  body<api::PushTokenPut>(text);
  body<api::FeedPut>(text);
  body<api::ActionPost>(text);
  body<api::ActionSettle>(text);

  compact_body<api::AccountCreate>(text);
  body<api::AccountChallengeRequest>(text);
  body<api::AccountTokenRequest>(text);
  body<api::AccountLinkRequest>(text);
  compact_body<api::AccountJoin>(text);
  body<api::AccountJoinCancel>(text);
  body<api::AccountConfirm>(text);
  body<api::AccountRevoke>(text);
  compact_body<api::AccountRecover>(text);
  body<api::AccountRecoveryRotate>(text);
  body<api::VaultStoreCreate>(text);
  body<api::StoreDeviceAdd>(text);
  body<api::AccountListAppend>(text);
  body<api::PeerLinkRequest>(text);
  compact_body<api::PeerJoinRequest>(text);
  body<api::PeerListsRequest>(text);
  body<api::TunnelNodeRegister>(text);
  body<api::TunnelGrantRequest>(text);

  written_answer<api::MeView>(text);
  // The member is tried alone and as an element of the list, which is an array at its top level.
  written_answer<api::MemberView>(text);
  written_answer<api::MemberList>(text);
  compact_body<api::RoleChange>(text);
  compact_body<api::InviteRequest>(text);
  written_answer<api::InviteList>(text);
  answer<api::Issued>(text);
  body<api::JoinRequest>(text);
  written_answer<api::Pending>(text);
  written_answer<api::JoinList>(text);
  compact_body<api::ConfirmRequest>(text);
  written_answer<api::JoinConfirmed>(text);
  compact_body<api::DeviceEnroll>(text);
  written_answer<api::DeviceView>(text);
  written_answer<api::DeviceList>(text);
  body<api::ChallengeRequest>(text);
  written_answer<api::Challenge>(text);
  body<api::TokenRequest>(text);
  answer<api::AccessGranted>(text);
  answer<api::LinkCreated>(text);
  body<api::LinkRequest>(text);
  body<api::LinkCancel>(text);
  written_answer<api::LinkList>(text);
  body<api::TeamCreate>(text);
  body<api::ConnectCreate>(text);
  body<api::ConnectChallenge>(text);
  answer<api::TeamCreated>(text);

  // Policy is both a body and an answer, so it must pass both round trips: the compact form and
  // the answer text are separate writers.
  compact_body<api::Policy>(text);
  written_answer<api::Policy>(text);
  (void)api::stored_policy(text);
  compact_body<api::CollectionCreate>(text);
  written_answer<api::CollectionView>(text);
  written_answer<api::CollectionList>(text);
  body<api::NewItem>(text);
  written_answer<api::ItemCreated>(text);
  written_answer<api::ItemList>(text);
  written_answer<api::AuditPage>(text);
  written_answer<api::AccessView>(text);
  // Zero tells libFuzzer that the input was handled normally, whether or not any reader accepted
  // it.
  return 0;
}
