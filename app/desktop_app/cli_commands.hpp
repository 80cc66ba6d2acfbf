// What the answers to owner-wire commands share: resolving the credential or agent that the
// command line names (an id or the exact name, through the owner session) and the wire row
// of an access request. GUI thread, as the owner session is.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "owner/store_session/owner_session.hpp"
#include "owner/wire/response.hpp"
#include "owner/wire/rows.hpp"
#include "vault/access/access.hpp"

namespace tovrel::desktop {

// The credential named by id or title, among all the session can list.
[[nodiscard]] Result<vault::ItemSummary> resolve_item(owner::owner_store::OwnerSession& session, std::string_view query);
// The agent named by id or name, revoked ones included.
[[nodiscard]] Result<vault::agents::AgentSummary> resolve_agent(owner::owner_store::OwnerSession& session,
                                                               std::string_view query);
owner::wire::RequestRow request_row(const vault::access::AccessRequest& request);
// The row of a credential as its summary gives it; whether it is archived and its variable
// are the caller's to add.
owner::wire::ItemRow item_row_of(const owner::owner_store::OwnerSummary& summary);

// The answers and texts that the credential and the agent commands both give.
namespace cli_reply {

inline constexpr std::string_view kCheckOpen =
    "The Tovrel window is asking the owner about something else. Finish that, then run the command again.";

owner::wire::Response failed(const owner::owner_store::ModelError& e);
owner::wire::Response failed(const Error& e);
owner::wire::Response invalid(std::string message);
std::unexpected<Error> to_error(const owner::owner_store::ModelError& e);
// Outside text made safe for a sentence.
std::string shown(std::string_view text);
std::string counted(std::size_t n, std::string_view one, std::string_view many);
std::string lower(std::string_view text);
// The text when it holds more than white space.
std::optional<std::string_view> given(std::optional<std::string_view> text);

}  // namespace cli_reply

}  // namespace tovrel::desktop
