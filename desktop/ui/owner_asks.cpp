/*
 * Keeps one pending owner request in the toolkit's memory under a fixed id, where asking stores it
 * and taking removes it.
 */
#include "desktop/ui/owner_asks.hpp"

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::items {
namespace {

kit::WidgetId slot() { return kit::id_of("tovrel-owner-ask"); }

}  // namespace

void ask_owner(AppHost&, OwnerAsk request) { kit::memory_set(slot(), std::move(request)); }

std::optional<OwnerAsk> take_owner_ask() { return kit::memory_take<OwnerAsk>(slot()); }

}  // namespace tovrel::desktop::ui::items
