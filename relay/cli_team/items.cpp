/*
 * Takes a secret from a file descriptor, encrypts it and posts it to the relay, with the steps in
 * an order that guards against losing the key. The value is read and checked before anything is
 * sealed, and the key entry is on disk before the item is posted, so an item the relay took has
 * its key here even if the process dies while waiting for the answer. The answer then decides the
 * entry's fate: success fills in the relay's id and hosts, a refusal removes the entry, and a
 * transport failure leaves it alone.
 */
#include "relay/cli_team/items.hpp"

#include <algorithm>

#include "broker/proxy_per_run/events.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/keystore.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/records_api/items.hpp"
#include "relay/records_api/team.hpp"
#include "relay/runs/hostkeys.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using client::Client;
using client::Method;
using tovrel::broker::proxy::HostRule;

constexpr std::string_view kValueExample =
    "tovrel-team item add --collection 1 --name NAME --env ENV_NAME --environment staging < value-file";

// Runs before the account request, the sealing and any write, so a rejected value leaves no trace
// in the key file.
std::expected<void, CliError> check_value(const args::ItemAddArgs& item, std::string_view value) {
  switch (hostkeys::check_value(tovrel::crypto::view(value))) {
    case hostkeys::ValueCheck::Invalid:
      return std::unexpected(
          CliError::usage("The value is 1 to 4096 bytes of printable ASCII, with no quote (\") and no backslash."));
    case hostkeys::ValueCheck::NoPlaceholder:
      return std::unexpected(CliError::usage(
          "This value cannot get a placeholder: it is too short or has too little variety. The relay cannot use an "
          "item that has none."));
    case hostkeys::ValueCheck::Usable:
      break;
  }
  // Looks for the value inside the text, not the reverse: value "Zk9-pw-41" is refused with name
  // "prod Zk9-pw-41", while name "Zk9" passes.
  const auto holds = [&](std::string_view text) { return text.find(value) != std::string_view::npos; };
  // These fields travel in the request as they are, next to the sealed value, so a value pasted
  // into one of them would reach the relay readable.
  if (holds(item.name) || std::ranges::any_of(item.hosts, holds) || (item.provider && holds(*item.provider))) {
    return std::unexpected(CliError::usage("The name, the provider, and the hosts of an item must not contain its value."));
  }
  return {};
}

struct Sealed {
  std::string uid;
  tovrel::SecretText key;  // base64url of the item key
  std::string sealed;      // base64url of the sealed value
};

// Takes the value by value, so the caller gives up its copy. Each call draws a new uid and a new
// key, and a failure at any of the three steps gives the same error.
std::expected<Sealed, CliError> seal(tovrel::SecretText value) {
  const CliError no_random = CliError::relay("Cannot seal the value: the system has no random source.");
  auto uid = hostkeys::new_uid();
  if (!uid) return std::unexpected(no_random);
  auto key = hostkeys::new_key();
  if (!key) return std::unexpected(no_random);
  // The uid is an input to the sealing, so this same uid has to go into both the key entry and the
  // request.
  const auto sealed = hostkeys::seal_item(key->bytes(), *uid, tovrel::crypto::view(value.view()));
  if (!sealed) return std::unexpected(no_random);
  // The encoder gives a plain string: copied into a wiped buffer and overwritten at once.
  std::string encoded = tovrel::codec::base64url_encode(key->bytes());
  // The copy has to come before the wipe, which overwrites the buffer it is made from.
  tovrel::SecretText key_text(encoded);
  tovrel::wipe(encoded.data(), encoded.size());
  return Sealed{std::move(*uid), std::move(key_text), tovrel::codec::base64url_encode(*sealed)};
}

// Moves the key out of `sealed` and leaves the uid and sealed text for request_of, so call it once
// for each Sealed. The item id stays unset until KeyStore::finish records it.
keystore::KeyEntry entry_of(const args::ItemAddArgs& item, const api::MeView& me, const Client& relay,
                            Sealed& sealed) {
  keystore::KeyEntry entry;
  entry.relay_url = relay.origin();
  entry.team = me.team;
  entry.team_id = me.team_id;
  entry.uid = sealed.uid;
  // The entry keeps the name trimmed, while request_of passes it as typed: " db " is stored here
  // as "db".
  entry.name = std::string(tovrel::text::trim_white_space(item.name));
  entry.env_name = item.env;
  entry.environment = item.environment;
  // Provisional hosts, worked out locally; finish replaces them when the relay's answer lists its
  // own.
  entry.hosts = local_hosts(item);
  // An omitted option is stored as its default, "high" for risk, but request_of sends it as
  // absent.
  entry.risk = item.risk.value_or(keystore::default_risk());
  entry.scope = item.scope.value_or(keystore::default_scope());
  entry.reversibility = item.reversibility.value_or(keystore::default_reversibility());
  entry.key = std::move(sealed.key);
  entry.created_at = now_unix();
  return entry;
}

// Builds the request text from the description, the uid and the sealed value; the item key is not
// among them.
std::expected<std::string, CliError> request_of(const args::ItemAddArgs& item, const Sealed& sealed) {
  const std::vector<std::string_view> hosts(item.hosts.begin(), item.hosts.end());
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  // The request refers to strings owned by `item` and `sealed`, so both must stay alive and
  // unchanged until body has produced its own text.
  const api::NewItemRef request{ids::CollectionId(item.collection), item.name,           item.env,
                                sealed.uid,                          sealed.sealed,       view(item.provider),
                                hosts,                               item.environment,    view(item.risk),
                                view(item.scope),                    view(item.reversibility), item.allow_broad_host};
  auto text = body(request);
  if (!text) return std::unexpected(CliError::usage("Cannot encode the request."));
  return text;
}

// The item already exists on the relay at this point, so a failed update of the key file is only a
// warning: the key itself was stored earlier by add.
std::expected<std::int32_t, CliError> accepted(const keystore::KeyStore& keys, const std::string& uid,
                                               const api::ItemCreated& created) {
  const std::string path = keys.file().string();
  if (auto finished = keys.finish(uid, created.id.value, created.hosts); !finished) {
    output::to_stderr("tovrel-team: warning: the item is on the relay, but its entry in " + path +
                      " was not updated: " + finished.error().message + "\n");
  }
  if (auto kept = output::result(created); !kept) return std::unexpected(std::move(kept.error()));
  output::line(std::to_string(created.id.value));
  for (const auto& host : created.hosts) output::to_stderr("The value may go to " + coverage(host) + ".\n");
  output::to_stderr("The key of this item is in " + path +
                    ". Back that file up: without it the item cannot be used, and you add it again.\n");
  return 0;
}

}  // namespace

std::vector<std::string> local_hosts(const args::ItemAddArgs& item) {
  std::vector<std::string> from = item.hosts;
  // The provider counts only when no host was given; a provider without known hosts leaves the
  // list empty.
  if (from.empty() && item.provider) {
    const auto known = tovrel::vault::providers::known_hosts(*item.provider);
    from.assign(known.begin(), known.end());
  }
  std::vector<std::string> out;
  for (const auto& text : from) {
    auto rule = HostRule::parse(text);
    // Text that does not parse as a rule is kept as typed instead of being dropped.
    std::string shown = rule ? rule->to_string() : text;
    // Duplicates are compared in display form, so "api.github.com:443" and "api.github.com" give
    // one entry. The first occurrence sets the order.
    if (std::ranges::find(out, shown) == out.end()) out.push_back(std::move(shown));
  }
  return out;
}

std::string coverage(std::string_view host) {
  // Cleaned before it is split, because the host may come from the relay's answer and ends up on
  // the terminal.
  const std::string text = clean(host);
  // For "relay.example:8443" the colon is at index 13, giving the name "relay.example" and the
  // port "8443".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return text + " and every subdomain of it";
  return text.substr(0, colon) + " and every subdomain of it, on port " + text.substr(colon + 1);
}

std::expected<std::int32_t, CliError> item_add(const settings::Settings& settings, const args::ItemAddArgs& item,
                                               int value_fd) {
  // Comes before the read, so a setup that yields no member client fails without consuming the
  // value.
  auto relay = Client::member(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto value = read_secret_from(value_fd, "the item value", as_typed(kValueExample));
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto checked = check_value(item, value->view()); !checked) return std::unexpected(std::move(checked.error()));
  auto me = relay->ok<api::MeView>(Method::Get, "/v1/me");
  if (!me) return std::unexpected(std::move(me.error()));
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The value's only plain copy goes with `value` once it is sealed.
  auto sealed = seal(std::move(*value));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // load_for_team skips entries without a team id, so a key stored without one would not be found
  // for its team.
  if (!me->team_id) {
    return std::unexpected(
        CliError::usage("The relay did not return a stable team id. Update the relay before adding item keys."));
  }
  const keystore::KeyStore keys(*dir);
  // A failed write stops here, before the post, so no item is created whose key could not be
  // saved.
  if (auto added = keys.add(entry_of(item, *me, *relay, *sealed)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto request = request_of(item, *sealed);
  if (!request) return std::unexpected(std::move(request.error()));

  auto created = relay->call<api::ItemCreated>(Method::Post, "/v1/items", *request, client::kCallLimit);
  if (created) return accepted(keys, sealed->uid, *created);
  // Read before the next line moves the error away. A transport failure leaves open whether the
  // relay handled the request, so the entry is kept: removing it could make a stored item
  // unusable.
  const bool maybe_taken = std::holds_alternative<client::CallError::Transport>(created.error().value);
  CliError failure = std::move(created.error()).into_cli();
  const std::string path = keys.file().string();
  if (maybe_taken) {
    return std::unexpected(
        CliError::relay(failure.message + " The relay may have taken the item, so its key stays in " + path + "."));
  }
  // A failed clean-up only warns, so the caller still gets the reason the relay call failed.
  if (!keys.remove(sealed->uid)) {
    output::to_stderr("tovrel-team: warning: the key of the refused item is still in " + path + ".\n");
  }
  return std::unexpected(std::move(failure));
}

}  // namespace tovrel_relay::cli::commands
