/*
 * Works out which hosts a command names, spends a one-time allowance for that run, and lets bytes
 * out while the allowance still holds. exact_run_hosts builds a sorted host list; consume compares
 * a run's hosts and identity with the stored card under the slot's mutex, marks the permit
 * consumed and copies its nonce into the Admission. Later checks present that nonce to the vault
 * again instead of relying on the earlier result. deliver holds the mutex for its check and
 * releases it before writing through the Upstream.
 */
#include "broker/access_once/admission.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "common/text.hpp"
#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"

namespace tovrel::broker::access_once {

namespace {

// Every refusal in consume returns this one error, so a caller can't tell a missing request from a
// mismatch or a spent permit.
std::unexpected<Error> unavailable() {
  return std::unexpected(Error{std::string(kUnavailableCode), std::string(kUnavailableMessage)});
}

// Options that send the request somewhere other than the URL says.
bool redirects_connection(std::string_view arg) {
  if (arg == "-x" || arg == "-K") return true;
  // Matching by prefix catches both "--resolve=..." and longer options of the same family:
  // "--proxytunnel" starts with "--proxy" and is refused too.
  for (std::string_view prefix : {"--connect-to", "--resolve", "--proxy", "--socks", "--config", "--unix-socket"}) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

// '@' and ':' are left out on purpose of this set: they stay inside the authority, where
// collect_urls refuses the first and reads the second as a port.
bool ends_authority(char32_t c) {
  if (text::is_white_space(c)) return true;
  switch (c) {
    case U'/': case U'?': case U'#': case U'"': case U'\'': case U'`': case U'<': case U'>':
    case U'(': case U')': case U';': case U'|': case U'\\':
      return true;
    default:
      return false;
  }
}

bool scheme_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every "scheme://authority" of one argument, normalised; nothing when one of them cannot be.
bool collect_urls(std::string_view arg, std::vector<std::string>& out) {
  for (std::size_t at = arg.find("://"); at != std::string_view::npos; at = arg.find("://", at + 3)) {
    std::size_t start = at;
    while (start > 0 && scheme_char(arg[start - 1])) --start;
    const std::string_view scheme = arg.substr(start, at - start);
    // The comparison is case-sensitive and an empty scheme fails it. One unsupported scheme
    // refuses the whole argument, even when its other URLs are fine.
    if (scheme != "http" && scheme != "https") return false;

    const std::size_t from = at + 3;
    std::size_t end = from;
    while (end < arg.size()) {
      const auto d = text::decode_utf8(arg, end);
      if (ends_authority(d.code_point)) break;
      end += d.length;
    }
    std::string authority(arg.substr(from, end - from));
    // Text before '@' is user information, not the host, so such a URL is refused rather than
    // split.
    if (authority.find('@') != std::string::npos) return false;
    if (authority.find(':') == std::string::npos && scheme == "http") authority += ":80";
    auto normal = vault::access_request::normal_host(authority);
    if (!normal) return false;
    out.push_back(std::move(*normal));
  }
  return true;
}

// std::unique removes adjacent duplicates, so the sort has to come first. The fixed order also
// lets two lists be compared with ==.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Must spell a destination as the host list does, since listed() compares whole strings: port 443
// gives "api.example.com", port 8443 gives "api.example.com:8443".
std::string destination_key(std::string_view host, std::uint16_t port) {
  return port == 443 ? std::string(host) : fmt::format("{}:{}", host, port);
}

// The card holds its ids as text, hence the conversion to decimal. Hosts are compared in order, so
// both lists must be sorted alike, and a card without a project or an action matches no run.
bool card_matches(const vault::access_request::Card& card, const RunExpectation& e) {
  return card.agent.id == std::to_string(e.agent_id) && card.item.local_id == std::to_string(e.item_id) &&
         card.cwd == e.folder && card.project && card.project->key == e.project_key && card.action &&
         *card.action == e.action && card.hosts == e.hosts;
}

// With the slot's mutex held.
bool confirmed(vault::VaultSlot& slot, std::uint64_t id, const std::array<std::uint8_t, 32>& token) {
  vault::Vault* open = slot.usable();
  return open != nullptr && open->access_admission_live(id, token);
}

}  // namespace

// Reads the arguments twice, once through the rule set and once by scanning for URLs, and gives a
// result when both readings name the same hosts. The returned list is the scanned one, because it
// carries the ports.
std::optional<std::vector<std::string>> exact_run_hosts(const packs::RuleSet& rules,
                                                        std::span<const std::string> args) {
  for (const auto& arg : args)
    if (redirects_connection(arg)) return std::nullopt;

  std::vector<std::string> analysed;
  for (const auto& host : shell_risk::command_hosts(rules, args)) {
    auto normal = vault::access_request::normal_host(host);
    if (!normal) return std::nullopt;
    analysed.push_back(std::move(*normal));
  }
  sort_unique(analysed);

  std::vector<std::string> collected;
  for (const auto& arg : args)
    if (!collect_urls(arg, collected)) return std::nullopt;
  sort_unique(collected);
  // A bare "curl api.example.com" contains no "://", so nothing is collected and the run gets no
  // host list.
  if (collected.empty() || !vault::access_request::hosts_valid(collected)) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& host : collected) names.push_back(host.substr(0, host.find(':')));
  // Cutting off ports can create new duplicates: "a.example:80" and "a.example:8443" both become
  // "a.example", while the analysed list holds that name once.
  sort_unique(names);
  if (names != analysed) return std::nullopt;
  return collected;
}

std::optional<std::vector<std::string>> exact_run_hosts(std::span<const std::string> args) {
  return exact_run_hosts(*packs::active(), args);
}

Status SocketUpstream::write(std::span<const std::uint8_t> bytes) {
  // One deadline covers the whole span, so a peer that takes a few bytes at a time can't extend
  // it. After a failure, part of the data may already have been sent.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired. This
    // also keeps a negative timeout, which means wait forever, away from poll.
    if (left.count() <= 0) return fail("upstream_timeout", "The destination stopped taking data. Nothing more was sent.");
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("upstream_io", fmt::format("Writing to the destination failed: {}.", std::strerror(errno)));
    // Going round again lets the deadline check above produce the timeout error.
    if (ready == 0) continue;
    // A writable socket may still lack room for the whole span, and without MSG_DONTWAIT a
    // blocking send could outlast the deadline. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return fail("upstream_io", fmt::format("Writing to the destination failed: {}.", std::strerror(errno)));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Lookup, comparison and marking happen under one lock, which is what keeps two racing runs from
// both passing. Refusals come before the permit is marked, so a mismatched run does not use up the
// allowance.
std::expected<Admission, Error> Admission::consume(const vault::SharedVaultSlot& slot, std::uint64_t request_id,
                                                   const RunExpectation& expected) {
  if (!slot) return unavailable();
  std::lock_guard lock(slot->mutex);
  vault::Vault* open = slot->usable();
  if (open == nullptr) return unavailable();
  auto found = open->query_scoped_access(request_id);
  if (!found || found->empty()) return unavailable();
  const auto& record = found->front();
  if (record.state != "allowed_once" || !open->access_record_live(record)) return unavailable();
  if (!card_matches(record.card, expected)) return unavailable();

  auto& permits = open->access_runtime().permits;
  const auto permit = permits.find(static_cast<std::int64_t>(request_id));
  if (permit == permits.end() || permit->second.consumed || permit->second.revoked) return unavailable();
  permit->second.consumed = true;
  return Admission(expected.hosts, slot, request_id, permit->second.nonce);
}

bool Admission::live() const {
  // Declared before the lock guard, so the mutex is released before this reference, possibly the
  // last one, is dropped.
  const auto slot = slot_.lock();
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  return confirmed(*slot, request_id_, token_);
}

bool Admission::live_in(vault::Vault& open) const { return open.access_admission_live(request_id_, token_); }

bool Admission::listed(std::string_view host, std::uint16_t port) const {
  return std::ranges::find(hosts_, destination_key(host, port)) != hosts_.end();
}

// The list check needs no lock and goes first, so an unlisted destination costs no vault access.
bool Admission::covers(std::string_view host, std::uint16_t port) const { return listed(host, port) && live(); }

// Takes the smaller of the time left by the card's wall-clock expiry and by the monotonic
// deadline, so setting the system clock back can't lengthen the allowance. With 300 s left on the
// card and 250 s on the deadline, the result is 250 s.
std::chrono::seconds Admission::remaining() const {
  const auto slot = slot_.lock();
  if (!slot) return std::chrono::seconds(0);
  std::lock_guard lock(slot->mutex);
  if (!confirmed(*slot, request_id_, token_)) return std::chrono::seconds(0);
  vault::Vault& open = *slot->vault;
  auto found = open.query_scoped_access(request_id_);
  if (!found || found->empty()) return std::chrono::seconds(0);
  const std::uint64_t now = vault::access_once::now();
  const std::uint64_t expires = found->front().card.expires_at;
  // Both values are unsigned, so subtracting after expiry would wrap to a huge number.
  const auto wall = std::chrono::seconds(expires > now ? expires - now : 0);

  const auto& deadlines = open.access_runtime().deadlines;
  const auto deadline = deadlines.find(static_cast<std::int64_t>(request_id_));
  if (deadline == deadlines.end()) return std::chrono::seconds(0);
  const auto left = deadline->second - vault::access_once::monotonic();
  const auto mono = std::max(std::chrono::duration_cast<std::chrono::seconds>(left), std::chrono::seconds(0));
  return std::min(wall, mono);
}

std::optional<Status> Admission::deliver(std::string_view host, std::uint16_t port, Upstream& upstream,
                                         std::span<const std::uint8_t> bytes) const {
  if (!listed(host, port)) return std::nullopt;
  const auto slot = slot_.lock();
  if (!slot) return std::nullopt;
  // Created empty out here because the fence must be taken under the mutex but used after it is
  // released.
  std::optional<vault::DeliveryFence> fence;
  {
    std::lock_guard lock(slot->mutex);
    if (!confirmed(*slot, request_id_, token_)) return std::nullopt;
    fence.emplace(slot->vault->delivery_fence());
  }
  // The fence belongs to this unlocked period: a lock closes it for good (waiting for this
  // write, which is bounded by the upstream), so no write starts after a lock.
  std::optional<Status> result;
  // If the fence does not run the callback, result stays empty, which tells the caller that no
  // write was started. A failed write gives a Status holding the error instead, and flush is
  // skipped so that error is kept.
  fence->deliver([&] {
    Status wrote = upstream.write(bytes);
    if (wrote) wrote = upstream.flush();
    result = std::move(wrote);
  });
  return result;
}

}  // namespace tovrel::broker::access_once
