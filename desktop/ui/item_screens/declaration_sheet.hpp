// The declaration sheet: the selected credential's project, provider and the four values
// the bouncer uses for every agent request (environment, risk, scope, reversibility),
// with the suggestion it started from, a hint wherever the owner departed from it, and how
// often suggestions were saved unchanged. Saving goes through the owner check.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/app_host.hpp"
#include "owner/store_session/declarations.hpp"
#include "vault/declarations/suggestions.hpp"

namespace tovrel::desktop::ui::items {

void declaration_sheet(AppHost& app);
// The form section with its hints.
void declaration_form(owner::owner_store::DeclarationForm& form, std::uint64_t item);
// The statistics paragraph.
std::string acceptance_text(const std::optional<vault::suggestions::SuggestionStats>& stats);
// The provider row's hint and whether it warns.
std::pair<std::string, bool> provider_hint(const owner::owner_store::DeclarationForm& form);

}  // namespace tovrel::desktop::ui::items
