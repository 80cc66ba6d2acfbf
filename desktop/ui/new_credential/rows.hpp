// The credentials found in the pasted text, one row each in a rounded group: a tick box
// when there are several, a provider tile, the editable title, a line saying what it is,
// and its environment. No row shows a secret value. GUI thread only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vault/detect/detected.hpp"

namespace tovrel::desktop::ui::new_credential {

// One detected credential as the owner chose it: the key ties it to the same credential
// from frame to frame while the text changes.
struct Row {
  std::string key;
  std::string title;
  bool chosen = true;
  friend bool operator==(const Row&, const Row&) = default;
};

// Draws one row per detected credential that has a row; edits titles and tick boxes.
void rows(std::span<const vault::detect::Detected> found, std::vector<Row>& rows);

// The catalogue label of the credential's provider, else its kind's name ("Secret" for a
// custom one).
std::string provider_label(const vault::detect::Detected& credential);
// The environment chip's text: local shows as "Development".
std::string_view environment_chip(vault::agents::Environment environment);

}  // namespace tovrel::desktop::ui::new_credential
