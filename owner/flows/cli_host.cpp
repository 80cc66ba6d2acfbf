/*
 * Issues, checks and ends command-line sessions kept in one list in memory. open_session stores
 * the token's hash with the epoch and two times; session_valid first sweeps out dead entries, then
 * looks the hash up and renews the match. No timer runs here, so an expired session stays counted
 * until such a sweep or an explicit end.
 */
#include "owner/flows/cli_host.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::desktop::owner_cli {
namespace {

std::array<std::uint8_t, 32> hash_of(std::string_view token) { return crypto::sha256(crypto::view(token)); }

bool expired(const CliSession& s, BootClock::time_point now) {
  // Both limits are inclusive: exactly 30 idle minutes end a session. Use renews only last_used,
  // so the 12 hours run from opening.
  return now - s.last_used >= kSessionIdle || now - s.opened_at >= kSessionLifetime;
}

}  // namespace

Result<SecretText> CliHost::open_session(const Epoch& epoch, BootClock::time_point now) {
  // 20 bytes are 160 bits, which fill exactly 32 base32 characters.
  auto body = random_secret(20);
  if (!body) return std::unexpected(body.error());
  SecretText token(kSessionPrefix);
  std::string encoded = codec::base32_encode(body->bytes());
  token.append(encoded);
  // This plain string also holds the token's random part, and its destructor would not erase it.
  wipe(encoded.data(), encoded.size());
  sessions_.push_back(CliSession{hash_of(token.view()), epoch, now, now});
  return token;
}

bool CliHost::session_valid(const std::optional<SecretText>& token, const std::optional<Epoch>& epoch,
                            BootClock::time_point now) {
  // Sessions of an earlier unlocked period, or past their time, are gone for good.
  std::erase_if(sessions_, [&](const CliSession& s) { return !epoch || s.epoch != *epoch || expired(s, now); });
  // The sweep comes before this return, so even a call without a token drops stale sessions, and
  // one without an epoch drops them all.
  if (!token || !token->view().starts_with(kSessionPrefix)) return false;
  const auto wanted = hash_of(token->view());
  for (auto& s : sessions_) {
    if (constant_time_equal(s.token_hash, wanted)) {
      s.last_used = now;
      return true;
    }
  }
  return false;
}

bool CliHost::close_session(const SecretText& token) {
  const auto wanted = hash_of(token.view());
  return std::erase_if(sessions_, [&](const CliSession& s) { return constant_time_equal(s.token_hash, wanted); }) > 0;
}

void CliHost::stop() {
  if (server) {
    server->stop();
    server.reset();
  }
  requests.reset();
  sessions_.clear();
}

}  // namespace tovrel::desktop::owner_cli
