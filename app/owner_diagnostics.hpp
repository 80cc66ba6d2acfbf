// The main program's diagnostics: one line on standard error for each event of a few
// targets, with only whitelisted field names, so that the diagnostics of owner checks, of the
// broker's routing and of the node's sealed files can be read without ever printing a secret.
// Keeps no state.
#pragma once

#include <optional>
#include <string>

#include "common/trace.hpp"

namespace tovrel_app::owner_diagnostics {

class OwnerDiagnostics : public tovrel::trace::Subscriber {
 public:
  OwnerDiagnostics() = default;
  // Writes only events at `least` or above: the self test keeps to warnings and errors, so
  // that what a person reads is its outcome and not the steps of its owner window.
  explicit OwnerDiagnostics(tovrel::trace::Level least) : least_(least) {}

  bool enabled(std::string_view target, tovrel::trace::Level level) const override;
  void event(const tovrel::trace::Event& event) override;

  // The line that `event` writes (without its line end), or nothing when it writes none.
  static std::optional<std::string> line(const tovrel::trace::Event& event);

 private:
  tovrel::trace::Level least_ = tovrel::trace::Level::Info;
};

}  // namespace tovrel_app::owner_diagnostics
