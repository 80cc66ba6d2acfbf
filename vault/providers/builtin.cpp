#include "vault/providers/catalog.hpp"


namespace tovrel::vault::providers {

const std::expected<Catalog, ProviderError>& builtin() {
  // A function-local static: the first caller loads, callers meanwhile wait, and a failed
  // load is kept, not retried.
  static const std::expected<Catalog, ProviderError> kBuiltinCatalog = Catalog::from_files(builtin_files());
  return kBuiltinCatalog;
}

const Provider* find(std::string_view id) {
  const auto& catalog = builtin();
  return catalog ? catalog->provider(id) : nullptr;
}

std::span<const std::string> known_hosts(std::string_view id) {
  const Provider* p = find(id);
  if (p == nullptr) return {};
  return p->known_hosts;
}

}  // namespace tovrel::vault::providers
