#include "vault/merge_origin.hpp"

#include "vault/sync_schema.hpp"

namespace tovrel::vault::merge {

bool verified_conflict_origin(std::string_view item_uuid, std::string_view detail, std::string_view event_uuid) {
  constexpr std::string_view prefix = "tovrel:conflict-origin:v1:";
  if (detail.size() != prefix.size() + 32 || !detail.starts_with(prefix)) return false;
  std::string_view origin = detail.substr(prefix.size());
  for (char c : origin) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  if (origin == item_uuid) return false;
  return event_uuid == derived_uuid("conflict-origin-v1", item_uuid, origin);
}

}  // namespace tovrel::vault::merge
