// A device's relay sync round in a process of its own, for the crash test: it opens the
// vault (passphrase on standard input), runs one round against the relay and, when asked,
// kills itself with SIGKILL as it enters its Nth step with the vault, the way a Mac that
// loses power stops: no destructor, no flush.
//
//   tovrel-test-relay-push VAULT STATE SYNC_DIR ORIGIN PORT DIE_AT
//
// DIE_AT 0 runs the round to its end. Prints "synced" and exits 0 when the round succeeds.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/computer_name.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/relay_sync.hpp"
#include "sync/vault_access.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;

class DyingAccess final : public sync::VaultAccess {
 public:
  DyingAccess(vault::Vault& vault, int die_at) : vault_(vault), die_at_(die_at) {}
  sync::SyncStatus with(const sync::VaultStep& step) override {
    if (++steps_ == die_at_) ::kill(::getpid(), SIGKILL);
    return step(vault_);
  }

 private:
  vault::Vault& vault_;
  int die_at_;
  int steps_ = 0;
};

int number(const char* text) {
  int n = -1;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s VAULT STATE SYNC_DIR ORIGIN PORT DIE_AT\n", argv[0]);
    return 2;
  }
  const int port = number(argv[5]);
  const int die_at = number(argv[6]);
  if (port <= 0 || port > 65535 || die_at < 0) return 2;
  std::string passphrase;
  std::getline(std::cin, passphrase);
  platform::install_computer_name(platform::fixed_computer_name("Test Mac"));

  auto opened = vault::Vault::open(argv[1]);
  if (!opened || !opened->unlock(passphrase)) {
    std::fprintf(stderr, "the vault does not open\n");
    return 1;
  }
  if (!sync::relay_http::set_local_route(argv[4], io::SocketAddr::loopback_v4(static_cast<std::uint16_t>(port)))) {
    return 1;
  }
  sync::RelaySync relay(sync::RelayConfig{opened->path(), argv[4], argv[2], argv[3], {}, {}});
  DyingAccess access(*opened, die_at);
  auto done = relay.sync_by(access);
  if (!done) {
    std::fprintf(stderr, "the round failed: %s\n", done.error().debug().c_str());
    return 1;
  }
  std::printf("synced\n");
  return 0;
}
