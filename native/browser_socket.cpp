/*
 * Turns a line from the browser socket into a request, decides whether the peer may make it, and
 * gives waiting requests a single answer. BrowserWire::parse builds the BrowserRequest, and
 * check_peer writes what it learns of the caller into the slot that caller_identity reads under
 * the same mutex. A BrowserTicket holds the reply callback, and an empty reply_ marks it as
 * answered. BrowserHost parks tickets by instance: register_wait adds one, and poll_agent_waits
 * has to be called again and again to release them.
 */
#include "native/browser_socket.hpp"

#include <algorithm>

#include "browser/install.hpp"
#include "browser/wire_request.hpp"
#include "common/json.hpp"

namespace tovrel::desktop::browser {
namespace {

namespace command = bwire::command;

// A missing, mistyped or invalid field gives no binding rather than an error, so parse still
// accepts the request and merely leaves its binding empty.
std::optional<RequestBinding> read_binding(const json::Json& object) {
  const auto nonce = object.find("bypass_nonce");
  const auto connection = object.find("host_connection");
  if (nonce == object.end() || connection == object.end() || !nonce->is_string() || !connection->is_string()) {
    return std::nullopt;
  }
  RequestBinding binding{nonce->get<std::string>(), connection->get<std::string>()};
  if (!binding.valid()) return std::nullopt;
  return binding;
}

// Both fields are needed: an absent one keeps its default, false or 0, and a wrong type ends in
// false. A trusted_gesture of true with owner_window_host 2 is therefore no gesture.
bool read_gesture(const json::Json& object) {
  bool trusted = false;
  std::uint64_t host = 0;
  if (const auto it = object.find("trusted_gesture"); it != object.end()) {
    if (!it->is_boolean()) return false;
    trusted = it->get<bool>();
  }
  if (const auto it = object.find("owner_window_host"); it != object.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return false;
    host = it->get<std::uint64_t>();
  }
  return trusted && host == 1;
}

}  // namespace

// Returns a copy made under the lock, so the caller holds no reference into the slot that
// check_peer writes.
std::optional<InstanceIdentity> BrowserRequest::caller_identity() const {
  std::lock_guard lock(caller->mutex);
  return caller->identity;
}

// watched_command and needs_browser_check compare these strings, so changing one here also changes
// which commands they match. A new alternative of the variant needs its own line, as the lambda
// has no fallback return.
std::string_view command_name(const bwire::Command& c) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, command::AgentWait>) return "agent_wait";
        if constexpr (std::is_same_v<T, command::AgentBlocked>) return "agent_blocked";
        if constexpr (std::is_same_v<T, command::AgentPoll>) return "agent_poll";
        if constexpr (std::is_same_v<T, command::BypassStatus>) return "bypass_status";
        if constexpr (std::is_same_v<T, command::BypassRequest>) return "bypass_request";
        if constexpr (std::is_same_v<T, command::BypassEnd>) return "bypass_end";
        if constexpr (std::is_same_v<T, command::Status>) return "status";
        if constexpr (std::is_same_v<T, command::Show>) return "show";
        if constexpr (std::is_same_v<T, command::Logins>) return "logins";
        if constexpr (std::is_same_v<T, command::Fill>) return "fill";
        if constexpr (std::is_same_v<T, command::Suggestions>) return "suggestions";
        if constexpr (std::is_same_v<T, command::Update>) return "update";
        if constexpr (std::is_same_v<T, command::Save>) return "save";
        if constexpr (std::is_same_v<T, command::Create>) return "create";
        if constexpr (std::is_same_v<T, command::PasskeyGet>) return "passkey_get";
        if constexpr (std::is_same_v<T, command::PasskeyCreate>) return "passkey_create";
        if constexpr (std::is_same_v<T, command::FillCode>) return "fill_code";
      },
      c);
}

bool watched_command(const bwire::Command& c) {
  const auto name = command_name(c);
  for (const auto n : {"agent_wait", "agent_poll", "fill", "update", "save", "create", "passkey_get", "passkey_create",
                       "fill_code"}) {
    if (name == n) return true;
  }
  return false;
}

// Differs from watched_command: fill, update, save and create are watched but not listed here,
// while the bypass commands are listed only here.
bool needs_browser_check(const bwire::Command& c) {
  const auto name = command_name(c);
  for (const auto n : {"agent_wait", "agent_poll", "passkey_get", "passkey_create", "fill_code", "bypass_status",
                       "bypass_request", "bypass_end"}) {
    if (name == n) return true;
  }
  return false;
}

BrowserWire::BrowserWire(std::filesystem::path host, tovrel::browser::caller::GuardSetup guard)
    : host_(std::move(host)), guard_(std::move(guard)) {}

BrowserWire BrowserWire::for_running_app() {
  BrowserWire wire({}, tovrel::browser::caller::GuardSetup::running());
  // An empty host_, unlike an empty path, makes check_peer refuse every peer, which is the outcome
  // when the program folder or its bundle is not found.
  wire.host_.reset();
  if (const auto folder = tovrel::browser::install::program_dir()) {
    if (const auto contents = tovrel::browser::install::bundle_contents(*folder)) {
      wire.host_ = tovrel::browser::install::Install{*contents}.host();
    }
  }
  return wire;
}

std::expected<BrowserRequest, bwire::Response> BrowserWire::parse(std::string_view line) const {
  auto checked = bwire::Request::parse(line);
  if (!checked) return std::unexpected(bwire::Response::error(checked.error()));
  BrowserRequest request;
  request.request = std::move(*checked);
  if (auto object = json::parse_strict(line); object && object->is_object()) {
    // Both readers must run before the strings below are overwritten; read_binding copies its two
    // values out.
    request.binding = read_binding(*object);
    request.window_gesture = read_gesture(*object);
    // The parsed copy may hold the page's password.
    for (auto& [key, value] : object->items()) {
      if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        std::fill(text.begin(), text.end(), '\0');
      }
    }
  }
  return request;
}

std::optional<bwire::Response> BrowserWire::check_peer(int fd, const BrowserRequest& request) const {
  // Only our own host may speak for a browser: any other local program could otherwise send
  // "fill" straight to the socket and receive what the owner approves.
  const auto& identity = *guard_.identity;
  std::error_code ec;
  const auto host = host_ ? std::filesystem::weakly_canonical(*host_, ec) : std::filesystem::path();
  // The host file must pass verification, where a truthy result means failure, and the process at
  // the other end must be running that very file.
  if (!host_ || ec || identity.verify(host) || !identity.peer_runs(fd, host)) {
    return bwire::Response::error("refused", kNotOurHost);
  }
  // A window gesture brings the browser check to commands that would otherwise skip it, such as
  // fill.
  if (!needs_browser_check(request.request) && !request.window_gesture) return std::nullopt;
  auto seen = tovrel::browser::caller::peer_identity_seen(guard_, fd);
  if (auto* refusal = std::get_if<bwire::WireError>(&seen)) return bwire::Response::error(*refusal);
  // The request is const, but its slot sits behind a shared pointer, so the result reaches the
  // copies of the request that share it.
  std::lock_guard lock(request.caller->mutex);
  if (auto* unsafe = std::get_if<InstanceIdentity>(&seen)) {
    request.caller->identity = std::move(*unsafe);
  } else {
    request.caller->identity.reset();
  }
  return std::nullopt;
}

// A null flag means the command is not watched; BrowserTicket::cancelled reads null as not
// cancelled.
CancelFlag BrowserWire::watched(const BrowserRequest& request) const {
  return watched_command(request.request) ? request.cancelled : nullptr;
}

BrowserTicket::BrowserTicket(Reply reply, CancelFlag cancelled, bool window_allowed, Clock::time_point deadline)
    : reply_(std::move(reply)), cancelled_(std::move(cancelled)), window_allowed_(window_allowed), deadline_(deadline) {}

BrowserTicket& BrowserTicket::operator=(BrowserTicket&& other) noexcept {
  if (this != &other) {
    // The request this ticket held gets its cancelled answer before reply_ is overwritten;
    // otherwise it would never be answered.
    cancel_now();
    page_secret = std::move(other.page_secret);
    binding = std::move(other.binding);
    fence = std::move(other.fence);
    reply_ = std::move(other.reply_);
    other.reply_ = nullptr;
    cancelled_ = std::move(other.cancelled_);
    window_allowed_ = other.window_allowed_;
    deadline_ = other.deadline_;
  }
  return *this;
}

BrowserTicket::~BrowserTicket() { cancel_now(); }

void BrowserTicket::cancel_now() {
  if (!reply_) return;
  // The callback is taken out and reply_ cleared before the call, because a moved-from
  // std::function has an unspecified value. Any later cancel_now or send then finds nothing to
  // answer.
  auto reply = std::move(reply_);
  reply_ = nullptr;
  (void)reply(bwire::Response::error("cancelled", kTicketCancelled));  // a gone listener needs no answer
}

bool BrowserTicket::live() const {
  return reply_ && !cancelled() && Clock::now() < deadline_ && (!fence || fence->valid());
}

// Unlike live, this ignores the fence, so a fence that is no longer valid stops a success answer
// but not the window.
bool BrowserTicket::allows_window() const {
  return window_allowed_ && reply_ && !cancelled() && Clock::now() < deadline_;
}

bool BrowserTicket::send(bwire::Response response) && {
  // A success that comes too late is replaced by the cancelled answer and reported as false.
  // Errors skip this test and need only an unused reply.
  if (response.ok && !live()) {
    cancel_now();
    return false;
  }
  if (!reply_) return false;
  auto reply = std::move(reply_);
  reply_ = nullptr;
  return reply(std::move(response));
}

void BrowserHost::register_wait(const std::string& instance, BrowserTicket ticket, GuiContext& gui,
                                Clock::time_point now) {
  // Keeps the table of reported generations from growing: once it holds 16 entries, a new instance
  // first pushes out those with no parked wait. A dropped instance can be told of the same
  // generation again.
  if (wait_generations.size() >= kWaitInstances && !wait_generations.contains(instance)) {
    std::erase_if(wait_generations, [&](const auto& entry) { return !waits.contains(entry.first); });
  }
  if (auto it = waits.find(instance); it != waits.end()) {
    // The old entry has to go before the emplace below, which leaves an existing key untouched and
    // would not park the new ticket.
    BrowserTicket replaced = std::move(it->second.second);
    waits.erase(it);
    (void)std::move(replaced).send(bwire::Response::success("Wait replaced", bwire::shape::AgentWait{false}));
  }
  waits.emplace(instance, std::pair(now, std::move(ticket)));
  gui.request_repaint();
}

void BrowserHost::poll_agent_waits(bool demand, std::uint64_t generation, GuiContext& gui, Clock::time_point now) {
  // Each entry is either put back into waits or answered, so the map is rebuilt without erasing
  // during iteration.
  auto parked = std::move(waits);
  waits.clear();
  std::optional<Clock::duration> wake;
  for (auto& [instance, entry] : parked) {
    auto& [since, ticket] = entry;
    const auto seen = wait_generations.find(instance);
    // An instance is owed an answer once per generation: with 7 already recorded, demand at 7 does
    // not release it, but demand at 8 does.
    const bool owed = demand && (seen == wait_generations.end() || seen->second != generation);
    const bool waiting = ticket.live() && !owed && now - since < kWaitPark;
    if (waiting) {
      // Time left until the ticket's deadline or the end of the 50-second park, whichever is
      // sooner; the smallest over all waits sets the next repaint.
      const auto left = std::min<Clock::duration>(ticket.deadline() - now, kWaitPark - (now - since));
      wake = wake ? std::min(*wake, left) : left;
      waits.emplace(instance, std::move(entry));
      continue;
    }
    if (owed) wait_generations[instance] = generation;
    (void)std::move(ticket).send(bwire::Response::success("Agent wait completed", bwire::shape::AgentWait{owed}));
  }
  if (wake) gui.request_repaint_after(*wake);
}

void BrowserHost::drop_old_refusals(Clock::time_point now) {
  std::erase_if(refusals, [&](const RefusedRequest& r) { return now - r.at >= kRefusalLife; });
}

void BrowserHost::record_refusal(const RequestBinding& binding, bwire::Command command, Clock::time_point now) {
  for (const auto& r : refusals) {
    // A repeated binding keeps its first command and time, so repeating a request does not extend
    // its life.
    if (r.binding == binding) return;
  }
  // New entries go to the back, so the front is the oldest when a fifth arrives.
  if (refusals.size() >= kMaxRefusals) refusals.pop_front();
  refusals.push_back({binding, std::move(command), now});
}

void BrowserHost::stop() {
  bypass.reset();
  refusals.clear();
  pending_binding.reset();
  caller.reset();
  if (stop_socket) {
    // Cleared before the call, so a second stop, even one made from inside the callback, does not
    // run it again.
    auto stopping = std::move(stop_socket);
    stop_socket = nullptr;
    stopping();
  }
  filled.reset();
  page_secret.reset();
  saved.reset();
  updated.reset();
  filled_code.reset();
}

}  // namespace tovrel::desktop::browser
