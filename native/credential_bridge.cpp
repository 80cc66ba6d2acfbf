// The credential bridge child: its start checks, the reader and writer threads, the live
// table, the tickets and the holder the app keeps.
#include "native/credential_bridge.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/thread.hpp"
#include "native/autofill_checks.hpp"

namespace tovrel::desktop::passkey_socket {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtensionId = "com.ostrun.tovrel.autofill";
constexpr std::string_view kTeam = "K2W9P4Z7RD";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kAnswerBuffer = 4096;

// nlohmann's writer, straight into a wiped buffer: answers carry passwords and signatures.
class SecretOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretOutput(SecretBytes& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t length) override { out_.append(std::string_view(s, length)); }

 private:
  SecretBytes& out_;
};

// Writes the value compactly, so the only raw newline is the one appended at the end: JSON escapes
// newlines inside strings. The strict handler throws on text that is not valid UTF-8, and that
// comes back as no value rather than as a partly written line.
template <class J>
std::optional<SecretBytes> dump_secret(const J& value) {
  SecretBytes out = SecretBytes::with_capacity(kAnswerBuffer);
  try {
    nlohmann::detail::serializer<J> writer(std::make_shared<SecretOutput>(out), ' ',
                                           nlohmann::json::error_handler_t::strict);
    writer.dump(value, false, false, 0);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  out.push_back('\n');
  return out;
}

// {"result":...,"rid":...,"type":"response"}, its keys in byte order like every answer.
template <class J>
std::optional<SecretBytes> response_line(std::string_view rid, const J& result) {
  // The line holds its own copy of the result, so that copy is wiped here; the caller still has to
  // wipe the result it passed in.
  J line = J::object();
  line["result"] = result;
  line["rid"] = std::string(rid);
  line["type"] = "response";
  auto bytes = dump_secret(line);
  json::wipe_strings(line);
  return bytes;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_text(const json::Json& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string();
}

bool has_members(const json::Json& object, std::initializer_list<std::string_view> names) {
  return exact(object, std::span<const std::string_view>(names.begin(), names.size()));
}

// Cuts the child's code down to what a message may show: other characters are dropped, not
// replaced, and at most 64 are kept. "Disk-full_2" becomes "iskfull_". The code must already be
// known to be a string, since get_ref throws otherwise.
std::string filtered_code(const json::Json& line) {
  std::string out;
  for (const char c : line.at("code").get_ref<const std::string&>()) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || c == '_') out.push_back(c);
  }
  return out;
}

constexpr std::string_view kInvalid = "the credential bridge sent a line that is not valid.";

// Checks one line and turns it into what the reader does.
LineOutcome handle_line(std::string_view text, const fs::path& expected, const Sender<Out>& out, LiveTable& live) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object() || !is_text(*parsed, "type")) return {std::nullopt, std::string(kInvalid)};
  json::Json& line = *parsed;
  const auto& type = line.at("type").get_ref<const std::string&>();
  if (type == "ready") {
    if (!has_members(line, {"socket", "type", "v"}) || !is_text(line, "socket")) return {std::nullopt, std::string(kInvalid)};
    return {ReadyEvent{line.at("socket").get<std::string>()}, std::nullopt};
  }
  if (type == "error") {
    if (!has_members(line, {"code", "message", "type", "v"}) || !is_text(line, "code")) {
      return {std::nullopt, std::string(kInvalid)};
    }
    return {std::nullopt, "the credential bridge stopped (" + filtered_code(line) + ")."};
  }
  if (type == "cancel") {
    if (!has_members(line, {"reason", "rid", "type", "v"}) || !is_text(line, "reason") || !is_text(line, "rid") ||
        !is_request_id(line.at("rid").get_ref<const std::string&>())) {
      return {std::nullopt, std::string(kInvalid)};
    }
    const auto rid = line.at("rid").get<std::string>();
    // A cancel for an ID that is not in the table is ignored, as its ticket may have answered a
    // moment earlier. Erasing drops the table's share of the flag; the request or ticket holds its
    // own and still sees it set.
    std::lock_guard lock(live.mutex);
    if (auto it = live.entries.find(rid); it != live.entries.end()) {
      it->second->store(true);
      live.entries.erase(it);
    }
    return {};
  }
  if (type != "request") return {std::nullopt, std::string(kInvalid)};
  // These tests come before the members are used because at and get throw on a missing member or
  // another type, and an exception that escapes the reader thread would end the program.
  if (!has_members(line, {"owner_check", "payload", "peer", "rid", "type", "v"}) || !line.at("owner_check").is_boolean() ||
      !is_text(line, "rid") || !is_request_id(line.at("rid").get_ref<const std::string&>()) ||
      !line.at("payload").is_object() || !is_text(line.at("payload"), "op")) {
    json::wipe_strings(line);
    return {std::nullopt, std::string(kInvalid)};
  }
  const auto rid = line.at("rid").get<std::string>();
  // The caller is judged before the ID enters the live table, so a refused request takes no slot
  // and its answer goes straight to the writer.
  if (auto refusal = provenance_refusal(line.at("peer"), expected)) {
    if (auto bytes = response_line(rid, error_body("caller_not_allowed", "Tovrel refused the request: " + *refusal + "."))) {
      out.send(OutLine{std::move(*bytes)});
    }
    json::wipe_strings(line);
    return {};
  }
  // The payload is moved out before the wipe so that its strings survive for the handler. The
  // operation name is taken out of it and travels separately.
  json::Json payload = std::move(line.at("payload"));
  std::string op = payload.at("op").get<std::string>();
  payload.erase("op");
  json::wipe_strings(line);
  // One lock spans the duplicate test, the limit and the insert. The entry must exist before the
  // event is sent, so that a cancel line read next finds the flag even while the request still
  // waits in the channel.
  std::lock_guard lock(live.mutex);
  if (live.entries.contains(rid)) return {std::nullopt, "the credential bridge sent one request ID twice."};
  if (live.entries.size() >= kMaxLiveRequests) return {std::nullopt, "the credential bridge sent too many requests."};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  live.entries.emplace(rid, flag);
  return {RequestEvent{rid, std::move(op), std::move(payload), flag}, std::nullopt};
}

// Reads one line of at most kMaxBridgeLine bytes and its newline; keeps what follows.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got : std::uint8_t { Line, End, TooLong, Error };

  // Bytes left from the last read are used up before the next one, so a read may yield several
  // lines and a line may span several reads. The newline is tested before the length, so exactly
  // kMaxBridgeLine bytes plus their newline still pass.
  Got next(SecretBytes& line, int& error) {
    line.clear();
    for (;;) {
      while (pos_ < filled_) {
        const char c = buffer_[pos_++];
        line.push_back(static_cast<std::uint8_t>(c));
        if (c == '\n') return Got::Line;
        if (line.size() > kMaxBridgeLine) return Got::TooLong;
      }
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return Got::Error;
      }
      if (n == 0) return line.empty() ? Got::End : Got::TooLong;
      pos_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
  }
  ~LineReader() { std::memset(buffer_.data(), 0, buffer_.size()); }

 private:
  int fd_;
  std::array<char, kReadBuffer> buffer_{};
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

void LiveTable::cancel_all() {
  std::lock_guard lock(mutex);
  for (auto& [rid, flag] : entries) flag->store(true);
  entries.clear();
}

void LiveTable::remove(const std::string& rid) {
  std::lock_guard lock(mutex);
  entries.erase(rid);
}

// Accepts the 8-4-4-4-12 grouping: 32 hex digits of either case with dashes at indexes 8, 13, 18
// and 23, 36 characters in all.
bool is_request_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

SecretBytes json_line(const json::Json& value) {
  if (auto bytes = dump_secret(value)) return std::move(*bytes);
  return SecretBytes(std::string_view("\n"));
}

json::Json error_body(std::string_view code, std::string_view message) {
  return {{"error", {{"code", std::string(code)}, {"message", std::string(message)}}}, {"ok", false}};
}

std::string_view mapped_code(std::string_view code) {
  if (code == "no_code" || code == "no_match") return "not_found";
  if (code == "none_open") return "no_vault";
  if (code == "vault_locked") return "locked";
  return code;
}

// Returns the reason for refusing, or nothing when the peer is accepted; handle_line puts the
// reason into a sentence, so it has no capital or full stop. The shape is tested before the
// content, so each at below finds its member.
std::optional<std::string> provenance_refusal(const json::Json& peer, const fs::path& expected_extension) {
  if (!peer.is_object()) return "the request has no provenance";
  const std::array<std::string_view, 6> names = {"check", "path", "pid", "signing_identifier", "source", "team"};
  if (peer.size() != names.size()) return "the provenance has other fields";
  for (const auto name : names) {
    if (!peer.contains(name)) return "the provenance has other fields";
  }
  const auto& pid = peer.at("pid");
  // The type test comes first because get would convert a negative number or a fraction instead of
  // refusing it.
  const bool pid_ok = pid.is_number_unsigned() && pid.get<std::uint64_t>() >= 1 && pid.get<std::uint64_t>() <= 4294967295u;
  if (peer.at("source") != "macos_autofill_extension" || !pid_ok) return "the provenance is not an extension process";
  if (peer.at("check") != "code_signature") return "the bridge did not check the signature of the extension";
  const auto& path = peer.at("path");
  // Compared component by component, so repeated or trailing "/" do not matter.
  const auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty() && part != "/") out.push_back(part.string());
    }
    // The root is skipped in the loop and put back once here, so "/a//b/" gives "/", "a", "b",
    // while the relative "a/b" stays different.
    if (p.is_absolute()) out.insert(out.begin(), "/");
    return out;
  };
  // An empty expected path refuses every request; start_bridge leaves it empty when the extension
  // bundle cannot be resolved.
  if (peer.at("signing_identifier") != kExtensionId || peer.at("team") != kTeam || expected_extension.empty() ||
      !path.is_string() || components(path.get<std::string>()) != components(expected_extension)) {
    return "the extension is not the signed extension of this Tovrel.app";
  }
  return std::nullopt;
}

// Runs until the stream ends, fails or breaks a rule. The order is then fixed: the live requests
// are cancelled, the last message is queued, and a repaint is asked for so that the app comes to
// read it.
void read_bridge(files::UniqueFd fd, fs::path expected_extension, Sender<PlatformEvent> events, Sender<Out> out, SharedLive live,
                 std::function<void()> repaint) {
  LineReader reader(fd.get());
  SecretBytes line;
  std::string message;
  for (;;) {
    int error = 0;
    const auto got = reader.next(line, error);
    if (got == LineReader::Got::Error) {
      message = "the credential bridge cannot be read: " + std::string(std::strerror(error));
      break;
    }
    if (got == LineReader::Got::End) {
      message = "the credential bridge ended.";
      break;
    }
    if (got == LineReader::Got::TooLong) {
      message = "the credential bridge sent a line that is too long.";
      break;
    }
    auto outcome = handle_line(line.view().substr(0, line.size() - 1), expected_extension, out, *live);
    line.clear();
    if (outcome.end) {
      message = std::move(*outcome.end);
      break;
    }
    if (outcome.event) {
      // A failed send means the host has dropped its receiver, as stop does; nobody is left to
      // tell, so the thread cancels what is live and ends.
      if (!events.send(std::move(*outcome.event))) {
        live->cancel_all();
        return;
      }
    }
    if (repaint) repaint();
  }
  live->cancel_all();
  (void)events.send(StoppedEvent{std::move(message)});  // a gone receiver has nothing left to learn
  if (repaint) repaint();
}

void write_bridge(files::UniqueFd fd, Receiver<Out> out) {
  // A bridge that has exited must show as a failed write on this thread, not end the app.
  sigset_t pipe_signal;
  // The mask belongs to this thread, and a SIGPIPE raised by a write goes to the writing thread,
  // so other threads keep their own handling.
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (auto item = out.receive()) {
    auto* line = std::get_if<OutLine>(&*item);
    if (!line) break;
    std::size_t done = 0;
    const auto bytes = line->bytes.bytes();
    // A pipe may take only part of a line. With 5000 bytes and a first write of 4096, the next one
    // starts at offset 4096 and asks for 904.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        const timespec zero{};
        ::sigtimedwait(&pipe_signal, nullptr, &zero);  // the blocked signal this write raised
      }
      if (n <= 0) return;  // the child's input is gone; it sees its input close
      done += static_cast<std::size_t>(n);
    }
  }
}

// ---- tickets ----

PlatformTicket::PlatformTicket(std::string rid, Sender<Out> out, CancelFlag cancelled, SharedLive live)
    : out_(std::move(out)),
      rid_(std::move(rid)),
      deadline_(std::chrono::steady_clock::now() + kTicketLife),
      cancelled_(std::move(cancelled)),
      live_(std::move(live)) {}

// Leaves the source without a sender, which marks a ticket as spent: its destructor then sends no
// second answer. A plain move of the optional would leave it holding an emptied sender, hence the
// exchange.
PlatformTicket::PlatformTicket(PlatformTicket&& other) noexcept
    : out_(std::exchange(other.out_, std::nullopt)),
      rid_(std::move(other.rid_)),
      deadline_(other.deadline_),
      fence_(std::move(other.fence_)),
      cancelled_(std::move(other.cancelled_)),
      live_(std::move(other.live_)) {}

PlatformTicket& PlatformTicket::operator=(PlatformTicket&& other) noexcept {
  if (this != &other) {
    // The ticket being replaced moves into a local, so its request still gets the cancelled answer
    // when the block ends.
    PlatformTicket old(std::move(*this));
    out_ = std::exchange(other.out_, std::nullopt);
    rid_ = std::move(other.rid_);
    deadline_ = other.deadline_;
    fence_ = std::move(other.fence_);
    cancelled_ = std::move(other.cancelled_);
    live_ = std::move(other.live_);
  }
  return *this;
}

// A ticket that still holds its sender answers on the way out, so a handler may simply drop one;
// without this its ID would stay in the live table and the caller would wait.
PlatformTicket::~PlatformTicket() {
  if (!out_) return;
  (void)std::move(*this).answer(error_body("cancelled", "The owner check closed before it passed. Nothing was signed."));
}

bool PlatformTicket::is_live() const {
  // The sender is tested first because a moved-from ticket has no flag to read either.
  return out_ && !cancelled_->load() && std::chrono::steady_clock::now() <= deadline_;
}

bool PlatformTicket::send_line(SecretBytes line) {
  // Taking the sender out spends the ticket before anything is sent. The result is false when the
  // writer is gone or a cancel has been seen, though in the second case the line was already
  // queued.
  auto out = std::move(*out_);
  out_.reset();
  if (live_) live_->remove(rid_);
  return out.send(OutLine{std::move(line)}) && !cancelled_->load();
}

bool PlatformTicket::ok(const json::OrderedJson& value) && {
  // A passed deadline, a cancel or a fence that is no longer valid withholds the value. Moving
  // into a local sends the cancelled answer at once instead of when the caller's ticket goes.
  if (!is_live() || (fence_ && !fence_->valid())) {
    PlatformTicket dropped = std::move(*this);
    return false;
  }
  json::OrderedJson result = json::OrderedJson::object();
  result["ok"] = true;
  result["result"] = value;
  auto line = response_line(rid_, result);
  json::wipe_strings(result);
  if (!line) {
    // Nothing can be sent for this value; the drop still answers the request.
    return false;
  }
  return send_line(std::move(*line));
}

// Looks at neither deadline, cancel nor fence, so it suits errors; a value that depends on those
// goes through ok.
bool PlatformTicket::answer(const json::Json& result) && {
  if (!out_) return false;
  auto line = response_line(rid_, result);
  if (!line) line = json_line(json::Json(nullptr));
  return send_line(std::move(*line));
}

bool PlatformTicket::fail(std::string_view code, std::string_view message) && {
  return std::move(*this).answer(error_body(mapped_code(code), message));
}

// ---- starting and stopping ----

BridgeSetting this_program() {
  std::error_code ec;
  auto exe = fs::canonical("/proc/self/exe", ec);
  return {ec ? fs::path() : exe, platform::system_program_identity()};
}

std::optional<fs::path> locate_bridge(const BridgeSetting& setting) {
  if (setting.running_executable.empty()) return std::nullopt;
  auto path = setting.running_executable.parent_path() / kBridgeName;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::expected<std::unique_ptr<Bridge>, std::string> start_bridge(const fs::path& path, const vault::Epoch& epoch,
                                                                 std::function<void()> repaint,
                                                                 const BridgeSetting& setting) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so a bridge name that links elsewhere does
  // not match: it resolves to its target, not to the name beside the executable.
  const auto bridge_path = fs::canonical(path, ec);
  if (ec) return std::unexpected("the credential bridge is missing: " + ec.message());
  if (setting.running_executable.empty()) {
    return std::unexpected("cannot find the running executable: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  const auto exe = fs::canonical(setting.running_executable, ec);
  if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
  if (!exe.has_parent_path() || exe.parent_path() / kBridgeName != bridge_path) {
    return std::unexpected(std::string("the credential bridge is not the one in this Tovrel.app."));
  }
  if (setting.identity->verify(bridge_path)) {
    return std::unexpected(std::string("the credential bridge does not have the Tovrel signature."));
  }
  auto child = process::ChildProcess::spawn(bridge_path);
  if (!child) return std::unexpected("the credential bridge did not start: " + child.error());
  if (!child->input() || !child->output()) {
    child->stop();
    return std::unexpected(std::string("the pipes of the credential bridge are missing."));
  }
  auto [out, out_receiver] = channel<Out>();
  auto [events, event_receiver] = channel<PlatformEvent>();
  // The real child handle stays in this function until both threads have started, so a failure can
  // still stop it; the bridge holds an empty one until then.
  auto bridge = std::make_unique<Bridge>(
      Bridge{out, std::move(event_receiver), process::ChildProcess(), std::make_shared<LiveTable>(), epoch});
  // Three steps up from the executable: /A.app/Contents/MacOS/tovrel gives /A.app, and the
  // extension bundle is looked up under that.
  fs::path expected = exe.parent_path().parent_path().parent_path() / kExtensionBundle;
  expected = fs::canonical(expected, ec);
  if (ec) expected.clear();
  // If the second thread cannot start, the first already waits on the channel, and the OutStop
  // sent in the handler lets it finish.
  try {
    std::thread([input = std::move(child->input()), receiver = std::move(out_receiver)]() mutable {
      set_thread_name("tovrel-bridge-write");
      write_bridge(std::move(input), std::move(receiver));
    }).detach();
    std::thread([output = std::move(child->output()), expected, events = std::move(events), out, live = bridge->live,
                 repaint]() mutable {
      set_thread_name("tovrel-bridge-read");
      read_bridge(std::move(output), std::move(expected), std::move(events), std::move(out), std::move(live), std::move(repaint));
    }).detach();
  } catch (const std::system_error& error) {
    (void)bridge->out.send(OutStop{});
    child->stop();
    return std::unexpected("the credential bridge did not start: " + error.code().message());
  }
  bridge->child = std::move(*child);
  return bridge;
}

PlatformHost::PlatformHost(BridgeSetting setting) : setting_(std::move(setting)) { path = locate_bridge(setting_); }

void PlatformHost::stop() {
  socket.reset();
  platform_result.reset();  // its secret texts wipe themselves
  if (!bridge_) return;
  // Moving the bridge out of the member makes the host count as stopped at once. Dropping the
  // local at the end closes the event channel, which ends the reader at its next send.
  auto bridge = std::move(bridge_);
  bridge->live->cancel_all();
  (void)bridge->out.send(OutLine{json_line(json::Json{{"type", "shutdown"}})});
  (void)bridge->out.send(OutStop{});
  try {
    // A thread of its own gives the child 2 seconds to exit, looking every 50 milliseconds, so the
    // caller does not wait for it.
    std::thread([child = std::move(bridge->child)]() mutable {
      set_thread_name("tovrel-bridge-reap");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        if (child.exited()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      child.stop();
    }).detach();
  } catch (const std::system_error&) {
    // The child is stopped here instead; its handle kills and reaps it when dropped.
  }
}

// A request counts from the moment the reader enters it, even before poll hands it out, until its
// ticket answers or it is cancelled.
bool PlatformHost::update_busy() const {
  if (platform_result) return true;
  if (!bridge_) return false;
  std::lock_guard lock(bridge_->live->mutex);
  return !bridge_->live->entries.empty();
}

void PlatformHost::poll(const std::optional<vault::Epoch>& epoch, const std::function<void()>& repaint,
                        const Handler& handle, Clock::time_point now) {
  // The stop comes before the start test, so a changed epoch can get its new bridge in the same
  // call, after the old requests were cancelled.
  if (bridge_ && (!epoch || *epoch != bridge_->epoch)) stop();
  if (!bridge_ && path && epoch && (!retry_at || now >= *retry_at)) {
    auto started = start_bridge(*path, *epoch, repaint, setting_);
    if (started) {
      bridge_ = std::move(*started);
      error.reset();
    } else {
      error = std::move(started.error());
      // Without this pause a bridge that fails at once would be started again on every poll.
      retry_at = now + kRetryAfter;
    }
  }
  while (bridge_) {
    auto event = bridge_->events.try_receive();
    if (!event) break;
    if (auto* ready = std::get_if<ReadyEvent>(&*event)) {
      socket = std::move(ready->socket);
    } else if (auto* stopped = std::get_if<StoppedEvent>(&*event)) {
      auto message = std::move(stopped->message);
      stop();
      error = std::move(message);
      retry_at = now + kRetryAfter;
    } else {
      auto& request = std::get<RequestEvent>(*event);
      // The ticket's life starts here, when the request is handed out, not when its line was read.
      // A cancel may have come in between; the handler still gets the ticket, but is_live is then
      // false.
      PlatformTicket ticket(request.rid, bridge_->out, request.cancelled, bridge_->live);
      handle(request.op, std::move(request.payload), std::move(ticket));
    }
  }
}

}  // namespace tovrel::desktop::passkey_socket
