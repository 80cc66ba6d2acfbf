/*
 * Finds a field by scanning in order, null when none matches; the pointer holds until `fields` is
 * changed.
 */
#include "vault/detect/detected.hpp"

namespace tovrel::vault::detect {

const Field* Detected::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace tovrel::vault::detect
