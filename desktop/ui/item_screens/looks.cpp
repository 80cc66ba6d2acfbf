/*
 * Builds the appearance of a credential from two vault lookups, the declared provider and the
 * bound environment variable, plus the kind, service and title that the caller passes in. The
 * declared provider comes first, the texts are the fallback, and the kind decides the tile when
 * neither names a known provider. The lookups answer a failed read with an empty value, so
 * Looks::of needs no error path.
 */
#include "desktop/ui/item_screens/looks.hpp"

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/named_provider.hpp"
#include "owner/model/desktop_model.hpp"
#include "vault/providers/catalog.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// Tested in this order: a longer suffix before the shorter one it ends with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSuffixLabels{{
    {"_SECRET_KEY", "Secret key"},
    {"_API_TOKEN", "API token"},
    {"_AUTH_TOKEN", "Auth token"},
    {"_ACCESS_TOKEN", "Access token"},
    {"_API_KEY", "API key"},
    {"_ACCESS_KEY_ID", "Access key"},
    {"_TOKEN", "Token"},
}};

std::optional<std::string> catalogue_name(owner::owner_store::OwnerSession& session, std::int64_t id) {
  // The result is nested, so each layer is tested before the next is opened: the vault access, the
  // read, and the provider id that may be absent.
  auto provider = session.with_vault([&](vault::Vault& v) { return v.declaration_provider(id); });
  if (!provider || !*provider || !**provider) return std::nullopt;
  const auto& catalogue = vault::providers::builtin();
  if (!catalogue || catalogue->providers.empty()) return std::nullopt;
  for (const auto& p : catalogue->providers) {
    if (p.id == ***provider) return p.label;
  }
  return std::nullopt;
}

// Item 42 bound as TOVREL_ITEM_42 counts as having no custom variable.
std::optional<std::string> custom_variable(owner::owner_store::OwnerSession& session, std::int64_t id) {
  auto binding = session.env_binding(id);
  if (!binding || !*binding) return std::nullopt;
  // The name given by default carries nothing of the credential.
  if ((*binding)->env_name == fmt::format("TOVREL_ITEM_{}", id)) return std::nullopt;
  return (*binding)->env_name;
}

}  // namespace

std::string_view kind_label(vault::CredentialKind kind) { return owner::model::category_label(kind); }

std::string_view api_key_label(std::string_view variable) {
  std::string upper(variable);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "github_token" becomes "GITHUB_TOKEN", fails the longer token suffixes and ends at "_TOKEN",
  // giving "Token".
  for (const auto& [suffix, label] : kSuffixLabels) {
    if (upper.ends_with(suffix)) return label;
  }
  return "API key";
}

kit::Tile kind_tile(vault::CredentialKind kind) {
  kit::Tile tile;
  // Relies on kit::Icon giving the kinds' icons the same numbers as CredentialKind. Reordering
  // either enum would change the icons without a compile error.
  tile.icon = static_cast<kit::Icon>(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case vault::CredentialKind::ApiKey: tile.fill = kit::rgb(0xFF9500); break;
    case vault::CredentialKind::Login: tile.fill = kit::rgb(0x007AFF); break;
    case vault::CredentialKind::SshKey: tile.fill = kit::rgb(0x4B4F58); break;
    case vault::CredentialKind::Database: tile.fill = kit::rgb(0x336791); break;
    case vault::CredentialKind::Custom: tile.fill = kit::rgb(0x8E8E93); break;
  }
  return tile;
}

Looks Looks::of(owner::owner_store::OwnerSession& session, std::uint64_t item, vault::CredentialKind kind,
                std::string_view service, std::string_view title) {
  const auto id = static_cast<std::int64_t>(item);
  Looks looks;
  const auto catalogue = catalogue_name(session, id);
  const auto variable = custom_variable(session, id);
  if (catalogue) {
    looks.provider = *catalogue;
  } else if (auto named = named_provider(service, title)) {
    looks.provider = std::string(named->first);
  }
  // The catalogue name replaces the service here, so name and tile agree: an item declared as
  // Stripe with the service "GitHub" gets Stripe's tile.
  if (auto named = named_provider(catalogue ? std::string_view(*catalogue) : service, title)) {
    looks.tile = named->second;
  } else {
    looks.tile = kind_tile(kind);
  }
  looks.kind_label = std::string(items::kind_label(kind));
  // Only API keys are refined by their variable; a login bound to X_TOKEN stays "Login".
  if (kind == vault::CredentialKind::ApiKey && variable && !variable->empty()) {
    looks.kind_label = std::string(api_key_label(*variable));
  }
  looks.env = EnvState::of(session, item);
  return looks;
}

}  // namespace tovrel::desktop::ui::items
