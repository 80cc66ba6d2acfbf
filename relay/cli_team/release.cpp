/*
 * Answers a waiting run over the relay's host request paths, either with its item keys in sealed
 * form or with a denial. The release works in stages: check that each entry belongs here, decode
 * the run's key, collect and seal the item keys, post them, then read the run's state from the
 * reply. A failed stage returns at once, so the post is reached only with a complete sealed set.
 */
#include "relay/cli_team/release.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/runs/hostkeys.hpp"

namespace tovrel_relay::cli::host {
namespace {

constexpr std::string_view kRequests = "/v1/host/requests";

template <class T>
std::string body_of(const T& record) {
  return tovrel::json::fields::to_text<std::string, false, false>(record);
}

}  // namespace

std::expected<void, CliError> send_release(const ids::TeamId& team, const client::Client& relay,
                                           const api::HostRequestView& request,
                                           std::span<const keystore::KeyEntry> entries, std::string_view reason) {
  // The entries are all checked before any key is read. The team alone is not enough: an entry
  // saved for the same team under another relay URL is refused too. An empty list passes.
  for (const auto& entry : entries) {
    if (!entry.team_id || *entry.team_id != team || entry.relay_url != relay.origin()) {
      return std::unexpected(CliError::usage("The item key does not belong to this host's team."));
    }
  }
  const auto run_key = hostkeys::decode_array(request.run_key);
  if (!run_key) return std::unexpected(CliError::relay("The relay sent a run key that is not valid."));
  std::vector<hostkeys::ReleaseKey> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) {
    auto key = entry.item_key();
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(hostkeys::ReleaseKey{entry.uid, std::move(*key)});
  }
  // Both the plaintext and the raw keys are wiped buffers.
  const tovrel::SecretBytes plain = hostkeys::write_release(request.run_id, keys);
  auto sealed = hostkeys::seal_release(*run_key, request.run_id, plain.bytes());
  if (!sealed) return std::unexpected(CliError::relay("Cannot seal the keys."));
  const api::ReleaseRequest release{tovrel::codec::base64url_encode(sealed->host_key),
                                    tovrel::codec::base64url_encode(sealed->nonce),
                                    tovrel::codec::base64url_encode(sealed->sealed), std::string(reason)};
  auto run = relay.ok<api::RunView>(client::Method::Post, fmt::format("{}/{}/release", kRequests, request.run_id.value),
                                    body_of(release));
  if (!run) return std::unexpected(std::move(run.error()));
  // A decoded reply is not yet a started run: a run with status `denied` also comes back in a
  // success envelope. The note is the relay's text, so it is cleaned before it goes into a
  // message.
  if (run->status != api::RunStatus::ready) {
    return std::unexpected(CliError::relay("The relay did not start the run: " + commands::clean(run->note)));
  }
  return {};
}

std::expected<void, CliError> send_deny(const client::Client& relay, const api::HostRequestView& request,
                                        std::string_view reason) {
  const api::DecisionRequest deny{std::string(reason)};
  auto run = relay.call<api::RunView>(client::Method::Post, fmt::format("{}/{}/deny", kRequests, request.run_id.value),
                                      body_of(deny), client::kCallLimit);
  // Only a failed call is an error. The run's status is not looked at, so one that has timed out
  // meanwhile still counts as answered.
  if (!run) return std::unexpected(std::move(run.error()).into_cli());
  return {};
}

}  // namespace tovrel_relay::cli::host
