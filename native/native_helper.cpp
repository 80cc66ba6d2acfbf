/*
 * Runs one helper process per call, sending it one JSON line and taking one JSON line back.
 * call_with encodes the request, starts the child and gives both pipes to a detached exchange
 * thread, then waits on a CallChannel for an answer, an error or a cancel. Meanwhile a ChildSlot
 * holds the child, inside the cancel handle if there is one, so that AuthCancel can kill it.
 * read_answer checks the ok flag, and the field readers and parse_info turn the answer into typed
 * values.
 */
#include "native/native_helper.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/child_process.hpp"

namespace tovrel::native {

// What travels on a call's channel: the exchange thread's outcome, or a cancellation.
struct Wake {
  enum class Kind : std::uint8_t { Line, Error, Cancel };
  // Cancel is the default, so a plain Wake{} is a complete cancellation message.
  Kind kind = Kind::Cancel;
  SecretBytes line;  // Answer: the line without its newline
  NativeError error;
};

// A one-message channel: the first message wins; once the call gives up, later messages
// are refused and dropped (their buffers wipe themselves).
class CallChannel {
 public:
  bool send(Wake wake) {
    std::lock_guard lock(mutex_);
    // Both conditions are tested under the lock that also stores the message, so of an answer and
    // a cancel sent together exactly one is kept.
    if (closed_ || message_) return false;
    message_ = std::move(wake);
    ready_.notify_all();
    return true;
  }
  std::optional<Wake> wait_for(std::chrono::steady_clock::duration span) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping as well, so a message sent before the wait began is
    // found at once, even with a span of zero. On a timeout the result is empty.
    ready_.wait_for(lock, span, [&] { return message_.has_value(); });
    std::optional<Wake> out = std::move(message_);
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
    message_.reset();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    message_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Wake> message_;
  bool closed_ = false;
};

// Shared by a cancel handle and the call that uses it; the mutex guards the other three fields.
// The child and the sender are present only while a call has them parked here. The cancelled flag
// is not reset when a call ends, so a used handle refuses the next call before a process starts.
struct CancelState {
  std::mutex mutex;
  std::shared_ptr<CallChannel> sender;
  std::optional<process::ChildProcess> child;
  bool cancelled = false;
};

AuthCancel::AuthCancel() : state_(std::make_shared<CancelState>()) {}

void AuthCancel::cancel() const {
  std::optional<process::ChildProcess> child;
  std::shared_ptr<CallChannel> sender;
  {
    // Taking the child out under the lock means that either this cancel or the call's ChildSlot
    // gets it, never both. The flag is set even when no call is running, so an early cancel still
    // counts.
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    child = std::move(state_->child);
    state_->child.reset();
    sender = std::move(state_->sender);
  }
  // The kill and the send happen unlocked, so a cancel never waits on a reaping call.
  if (child) child->stop();
  // The kill can make the exchange thread report a broken answer before this message arrives. The
  // call then still ends as cancelled, because it looks at the flag last.
  if (sender) sender->send(Wake{});
}

bool AuthCancel::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void wipe_string(json::Json& value) {
  if (!value.is_string()) return;
  auto& text = value.get_ref<std::string&>();
  // The string keeps its length and only its bytes are overwritten. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(text.data(), text.size());
}

void wipe_json(json::Json& value) { json::wipe_strings(value); }

namespace {

using Clock = std::chrono::steady_clock;

// The answer line through an 8 KiB buffer, at most one byte past the limit; the output is
// closed afterwards and nothing after the first newline is read.
std::expected<SecretBytes, NativeError> read_line(files::UniqueFd output) {
  // The loop never collects more than this many bytes, so the line stays within the capacity
  // reserved here.
  SecretBytes line = SecretBytes::with_capacity(kMaxAnswerBytes + 1);
  std::array<std::uint8_t, 8192> buffer{};
  bool complete = false;
  while (!complete && line.size() <= kMaxAnswerBytes) {
    // The one byte past the limit tells a full line from one that is too long. A line of
    // kMaxAnswerBytes with its newline just fits; the same number of bytes plus another ordinary
    // byte is refused.
    const std::size_t want = std::min(buffer.size(), kMaxAnswerBytes + 1 - line.size());
    const ssize_t got = ::read(output.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      OPENSSL_cleanse(buffer.data(), buffer.size());
      return std::unexpected(NativeError::run_failed("cannot read the response: " + why));
    }
    // End of output before a newline: even a line that looks whole is then treated as incomplete.
    if (got == 0) break;
    const auto chunk = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == '\n') {
        line.append(chunk.first(i + 1));
        complete = true;
        break;
      }
    }
    if (!complete) line.append(chunk);
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (complete) {
    line.resize(line.size() - 1);
    return line;
  }
  // Worked out before clear, which sets the size to zero.
  const bool too_long = line.size() > kMaxAnswerBytes;
  line.clear();
  return std::unexpected(NativeError::protocol(too_long ? "the response is too long"
                                                        : "the helper exited without a complete response"));
}

// One write may take only part of the bytes, so the loop goes on with the rest. error is set only
// when the result is false.
bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

// One per call, detached: a helper that never reads or never answers then blocks only this
// thread, and only until the call kills it.
void exchange(files::UniqueFd input, files::UniqueFd output, SecretBytes line, std::shared_ptr<CallChannel> sender) {
  // A helper that exits before reading must show as a failed write, not end the app.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to this thread alone, so the rest of the app keeps its own handling of the
  // signal.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  int error = 0;
  const bool written = write_all(input.get(), line.bytes(), error);
  line.clear();
  // Closing the input before reading gives the helper an end of input. One that reads to the end
  // would otherwise wait for more while this thread waits for its answer.
  input.reset();
  Wake wake;
  if (!written) {
    // With the signal blocked, a broken pipe leaves SIGPIPE pending on this thread. The zero
    // timeout takes it off without waiting.
    if (error == EPIPE) {
      const timespec zero{};
      ::sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    output.reset();
    wake.kind = Wake::Kind::Error;
    wake.error = NativeError::run_failed(std::string("cannot write the request: ") + std::strerror(error));
  } else if (auto answer = read_line(std::move(output))) {
    wake.kind = Wake::Kind::Line;
    wake.line = std::move(*answer);
  } else {
    wake.kind = Wake::Kind::Error;
    wake.error = std::move(answer.error());
  }
  // The shared pointer keeps the channel alive even if the call has already returned; the closed
  // channel then refuses the message.
  sender->send(std::move(wake));
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a cut never splits a
// character. With a limit of 1, "éa" gives the two bytes of "é": the loop stops at "a", the second
// character.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i));
}

// The text cut to the message limit, as a quoted and escaped JSON literal.
std::string quote_literal(std::string_view text) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw here.
  return json::Json(first_chars(text, kHelperMessageChars)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// Where the child of one call lives: with the call, or parked in its cancel handle so that
// a cancel can kill it.
class ChildSlot {
 public:
  // With a cancel handle, the caller must pass parked_lock already holding the handle's mutex. It
  // is released only after both child and sender are stored, so a waiting cancel finds both.
  // Without a handle the lock is empty and must not be unlocked, which would throw.
  ChildSlot(process::ChildProcess child, const AuthCancel* cancel, std::shared_ptr<CallChannel> sender,
            std::unique_lock<std::mutex> parked_lock)
      : cancel_(cancel) {
    if (cancel_ != nullptr) {
      cancel_->state()->child = std::move(child);
      cancel_->state()->sender = std::move(sender);
      parked_lock.unlock();
    } else {
      own_ = std::move(child);
    }
  }
  // Runs on every way out of the call, so no child stays parked in a handle that outlives it.
  ~ChildSlot() {
    stop();
    if (cancel_ != nullptr) {
      std::lock_guard lock(cancel_->state()->mutex);
      cancel_->state()->sender.reset();
    }
  }
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

  void stop() {
    // take leaves the slot empty, so a second stop, or one after a cancel took the child, does
    // nothing.
    std::optional<process::ChildProcess> child = take();
    if (child) child->stop();
  }

  // Gives the child `grace` to exit by itself, then stops it.
  void await_exit(Clock::duration grace) {
    const auto until = Clock::now() + grace;
    for (;;) {
      {
        // The lock lives only in this inner block. Held through the sleep below, it would keep a
        // cancel waiting for the whole grace time.
        std::unique_lock<std::mutex> lock;
        process::ChildProcess* child = peek(lock);
        if (child == nullptr) return;  // a concurrent cancel took it
        if (child->exited()) {
          child->stop();
          return;
        }
      }
      const auto now = Clock::now();
      if (now >= until) break;
      // Sleeps 10 ms or the time left, whichever is shorter: with 4 ms left it sleeps 4 ms. A
      // grace of zero still checks once for an exit before the child is stopped.
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - now));
    }
    stop();
  }

 private:
  std::optional<process::ChildProcess> take() {
    if (cancel_ == nullptr) return std::exchange(own_, std::nullopt);
    std::lock_guard lock(cancel_->state()->mutex);
    return std::exchange(cancel_->state()->child, std::nullopt);
  }
  // The lock goes back to the caller through the reference, and the pointer is good only while it
  // is held, since a cancel may move the child away. Without a handle nobody else can reach the
  // child and no lock is taken.
  process::ChildProcess* peek(std::unique_lock<std::mutex>& lock) {
    if (cancel_ == nullptr) return own_ ? &*own_ : nullptr;
    lock = std::unique_lock(cancel_->state()->mutex);
    auto& child = cancel_->state()->child;
    return child ? &*child : nullptr;
  }

  const AuthCancel* cancel_;
  std::optional<process::ChildProcess> own_;
};

// For the clipboard commands the timeout covers the whole call, including the start of the process
// and the wait for its exit. Other commands get the full timeout once the child is started, and
// the exit grace on top.
bool deadline_command(const Request& request) {
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return false;
  const auto& name = cmd->get_ref<const std::string&>();
  return name == "clipboard_write" || name == "clipboard_clear";
}

Clock::duration left(Clock::time_point start, std::chrono::milliseconds timeout) {
  const auto spent = Clock::now() - start;
  // Never negative: of 500 ms with 120 ms spent 380 ms are left, and with 600 ms spent none.
  return spent >= timeout ? Clock::duration::zero() : Clock::duration(timeout) - spent;
}

// Each failure wipes the parsed answer before returning. A successful answer is returned as it is
// and may still hold secret text, so wiping it falls to the caller.
NativeResult<Answer> read_answer(SecretBytes line) {
  auto parsed = json::parse_strict(line.view());
  line.clear();
  if (!parsed || !parsed->is_object()) {
    if (parsed) wipe_json(*parsed);
    return std::unexpected(NativeError::protocol("the response is not a JSON object"));
  }
  Answer answer = std::move(*parsed);
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) {
    wipe_json(answer);
    return std::unexpected(NativeError::protocol("the response has no ok flag"));
  }
  if (ok->get<bool>()) return answer;
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) {
    wipe_json(answer);
    return std::unexpected(NativeError::protocol("an error has no code"));
  }
  const auto& code_text = error->get_ref<const std::string&>();
  const auto code = from_wire(code_text);
  if (!code) {
    // code_text refers into the answer, so the error must be built before the wipe.
    auto failure = NativeError::protocol("unknown error code " + quote_literal(code_text));
    wipe_json(answer);
    return std::unexpected(std::move(failure));
  }
  std::string message;
  // A missing message, or one that is not a string, leaves the text empty; the helper's code is
  // still reported.
  if (const auto m = answer.find("message"); m != answer.end() && m->is_string()) {
    message = first_chars(m->get_ref<const std::string&>(), kHelperMessageChars);
  }
  wipe_json(answer);
  return std::unexpected(NativeError::helper(*code, std::move(message)));
}

}  // namespace

NativeResult<NativeHelper> NativeHelper::locate() {
  std::error_code ec;
  // On Linux this link names the running program whatever the working folder or the command line.
  // If the file has been removed since the start, canonical finds nothing and the call fails.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(NativeError::run_failed("cannot find the running executable: " + ec.message()));
  const auto canonical = std::filesystem::canonical(self, ec);
  if (ec) return std::unexpected(NativeError::run_failed("cannot find the running executable: " + ec.message()));
  return for_executable(canonical);
}

// For /opt/x/bin/app the helper is sought in /opt/x/bin and the other two under /opt/x/Helpers. A
// bare file name uses "." for both folders, and a program directly under the root uses "/" for
// both. Whether the files exist is not checked until a call.
NativeHelper NativeHelper::for_executable(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.has_parent_path() ? executable.parent_path() : ".";
  const std::filesystem::path up = folder.has_parent_path() && folder.parent_path() != folder
                                       ? folder.parent_path()
                                       : folder;
  NativeHelper helpers;
  helpers.helper = folder / "tovrel-helper";
  helpers.keychain_helper = up / "Helpers/TovrelKeychain.app/Contents/MacOS/TovrelKeychain";
  helpers.notifier = up / "Helpers/TovrelNotify.app/Contents/MacOS/TovrelNotify";
  return helpers;
}

NativeResult<Answer> NativeHelper::call_with(const std::filesystem::path& program, Request request,
                                             std::chrono::milliseconds timeout, const AuthCancel* cancel) {
  // Must be read first, because wiping the request below also overwrites the command name.
  const bool deadline = deadline_command(request);
  SecretBytes line;
  // The error is held back so that the request is wiped after a failed encoding too.
  std::optional<NativeError> encode_error;
  try {
    std::string text = request.dump();
    line = SecretBytes(text);
    OPENSSL_cleanse(text.data(), text.size());
  } catch (const json::Json::exception& e) {
    encode_error = NativeError::protocol(std::string("cannot encode: ") + e.what());
  }
  if (const auto secret = request.find("secret_b64"); secret != request.end()) {
    wipe_string(*secret);
    request.erase(secret);
  }
  wipe_json(request);
  if (encode_error) return std::unexpected(std::move(*encode_error));
  // dump without indentation escapes newlines inside strings, so this is the only one and marks
  // the end of the request.
  line.push_back('\n');

  const auto start = Clock::now();
  std::error_code ec;
  // With the error code argument a path that cannot be examined gives false and no exception, so
  // it is reported as missing too.
  if (!std::filesystem::is_regular_file(program, ec)) {
    return std::unexpected(NativeError::helper_missing(program.string()));
  }
  std::unique_lock<std::mutex> parked_lock;
  if (cancel != nullptr) {
    // Held from this check until the ChildSlot has parked the child. A cancel arriving in between
    // would otherwise find nothing to kill or wake, and the call would wait on until its timeout.
    parked_lock = std::unique_lock(cancel->state()->mutex);
    if (cancel->state()->cancelled) return std::unexpected(NativeError::cancelled());
  }
  auto spawned = process::ChildProcess::spawn(program);
  if (!spawned) {
    return std::unexpected(NativeError::run_failed("cannot start " + program.string() + ": " + spawned.error()));
  }
  process::ChildProcess child = std::move(*spawned);
  if (!child.input() || !child.output()) {
    child.stop();
    return std::unexpected(NativeError::run_failed("the helper pipes are missing"));
  }
  auto channel = std::make_shared<CallChannel>();
  try {
    // The thread owns both pipe ends and a share of the channel, so the call can return without
    // joining it.
    std::thread(exchange, std::move(child.input()), std::move(child.output()), std::move(line), channel).detach();
  } catch (const std::system_error& e) {
    child.stop();
    return std::unexpected(NativeError::run_failed(std::string("cannot start the exchange: ") + e.what()));
  }

  ChildSlot slot(std::move(child), cancel, channel, std::move(parked_lock));
  const auto wait = deadline ? left(start, timeout) : Clock::duration(timeout);
  std::optional<Wake> wake = channel->wait_for(wait);
  // Stands when no message came; the other branches replace it.
  NativeResult<SecretBytes> outcome = std::unexpected(NativeError::timed_out(timeout));
  if (!wake) {
    // Killing the helper closes its pipe ends, which also frees an exchange thread stuck reading
    // or writing.
    slot.stop();
  } else if (wake->kind == Wake::Kind::Line) {
    const auto grace = deadline ? std::min<Clock::duration>(kExitGrace, left(start, timeout)) : Clock::duration(kExitGrace);
    // The answer is already in hand, so it counts even if the helper has to be killed when the
    // grace runs out.
    slot.await_exit(grace);
    outcome = std::move(wake->line);
  } else if (wake->kind == Wake::Kind::Error) {
    slot.stop();
    outcome = std::unexpected(std::move(wake->error));
  } else {
    slot.stop();
    outcome = std::unexpected(NativeError::cancelled());
  }
  // Nothing sent later is kept: an answer that arrives after this point is wiped unread.
  channel->close();
  bool cancelled = false;
  if (cancel != nullptr) {
    std::lock_guard lock(cancel->state()->mutex);
    cancel->state()->sender.reset();
    cancelled = cancel->state()->cancelled;
  }
  // The flag outranks the outcome: an answer that came just before the cancel is dropped and the
  // call reports cancelled.
  if (cancelled) return std::unexpected(NativeError::cancelled());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return read_answer(std::move(*outcome));
}

Request request(std::string_view cmd) {
  Request r = Request::object();
  r["cmd"] = std::string(cmd);
  return r;
}

// Nothing is converted: 1 or "true" is a protocol error just like a missing field.
NativeResult<bool> bool_field(const Answer& answer, std::string_view name) {
  const auto it = answer.find(std::string(name));
  if (it == answer.end() || !it->is_boolean()) {
    return std::unexpected(NativeError::protocol(fmt::format("the response has no boolean {}", name)));
  }
  return it->get<bool>();
}

NativeResult<std::string> str_field(const Answer& answer, std::string_view name) {
  const auto it = answer.find(std::string(name));
  if (it == answer.end() || !it->is_string()) {
    return std::unexpected(NativeError::protocol(fmt::format("the response has no string {}", name)));
  }
  return it->get<std::string>();
}

NativeResult<std::optional<std::string>> optional_str(const Answer& answer, std::string_view name) {
  const auto it = answer.find(std::string(name));
  // A missing field and null both give an empty optional, while "" counts as a present text.
  if (it == answer.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(NativeError::protocol(fmt::format("{} is not a string or null", name)));
  return std::optional<std::string>(it->get<std::string>());
}

NativeResult<HelperInfo> parse_info(const Answer& answer) {
  HelperInfo info;
  const auto protocol = answer.find("protocol");
  // nlohmann reads a non-negative integer literal as unsigned; a float or a negative is not.
  if (protocol == answer.end() || !protocol->is_number_unsigned()) {
    return std::unexpected(NativeError::protocol("ping has no protocol number"));
  }
  const auto number = protocol->get<std::uint64_t>();
  // Checked before the other fields, so a helper with another protocol number is reported as that
  // and not as one with a missing field.
  if (number != kProtocol) {
    return std::unexpected(
        NativeError::protocol(fmt::format("the helper speaks protocol {}, the app speaks {}", number, kProtocol)));
  }
  info.protocol = number;
  auto biometry = str_field(answer, "biometry");
  if (!biometry) return std::unexpected(std::move(biometry.error()));
  // "available" is not an error code and is tested by itself; other texts must be wire codes, such
  // as "not_enrolled".
  if (*biometry == "available") {
    info.biometry = {BiometryState::Available, HelperErrorCode::NotAvailable};
  } else if (const auto code = from_wire(*biometry)) {
    info.biometry = {BiometryState::Unavailable, *code};
  } else {
    return std::unexpected(NativeError::protocol("unknown biometry state " + quote_literal(*biometry)));
  }
  auto version = str_field(answer, "helper_version");
  if (!version) return std::unexpected(std::move(version.error()));
  info.helper_version = std::move(*version);
  auto bundle = optional_str(answer, "bundle_id");
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  info.bundle_id = std::move(*bundle);
  auto group = optional_str(answer, "keychain_access_group");
  if (!group) return std::unexpected(std::move(group.error()));
  info.keychain_access_group = std::move(*group);
  return info;
}

NativeResult<HelperInfo> NativeHelper::ping() const {
  // Without a cancel handle, only quick_timeout limits the wait for an answer.
  auto answer = call_with(helper, request("ping"), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_info(*answer);
}

}  // namespace tovrel::native
