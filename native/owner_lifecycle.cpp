/*
 * Keeps a helper process running that reports the state of the owner's session as JSON lines, and
 * passes it on to an OwnerWindow. start spawns the child and a reader thread, which applies the
 * lines in sequence and replaces the child after a delay when its stream breaks. A probe is
 * written to the child's input and answered on that same stream, so the reader is what wakes the
 * probing thread. A broken line, a lost stream or an unanswered probe tells the window that the
 * owner is not active.
 */
#include "native/owner_lifecycle.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/child_process.hpp"
#include "common/trace.hpp"

namespace tovrel::native::owner_lifecycle {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "tovrel::native::owner_lifecycle";
constexpr std::string_view kModeRequest = "{\"cmd\":\"owner_lifecycle\"}\n";

// Shared by the whole process, so children of different OwnerLifecycle objects also get different
// instance numbers.
std::atomic<std::uint64_t> next_helper{1};

void log(std::string_view message, std::string_view event) {
  trace::info(kTarget, message, {{"event", std::string(event)}});
}

// Gives 1, 2 and then 5 seconds for counts 0, 1 and 2 or more. Probe retries and helper restarts
// both use it, each with its own count.
std::chrono::seconds backoff(std::uint64_t count) {
  return count == 0 ? std::chrono::seconds(1) : count == 1 ? std::chrono::seconds(2) : std::chrono::seconds(5);
}

// write may take just part of the text, so the rest is sent in further rounds. On false, some of
// it may already have been written.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// A one-time signal from the reader to the probing thread. done is remembered, so a reply that
// comes before wait is called is not lost.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  }
  bool wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, span, [&] { return done; });
  }
};

// Spawns the helper and puts it in its lifecycle mode; the error is the text for RunFailed.
std::expected<process::ChildProcess, std::string> spawn(const std::filesystem::path& helper) {
  auto child = process::ChildProcess::spawn(helper);
  if (!child) return std::unexpected(child.error());
  if (!child->input()) {
    child->stop();
    return std::unexpected(std::string("lifecycle stdin missing"));
  }
  if (!write_all(child->input().get(), kModeRequest)) {
    // Taken before stop, which may change errno.
    const std::string why = std::strerror(errno);
    child->stop();
    return std::unexpected(why);
  }
  if (!child->output()) {
    child->stop();
    return std::unexpected(std::string("lifecycle stdout missing"));
  }
  return std::move(*child);
}

}  // namespace

struct OwnerLifecycle::Shared {
  OwnerWindow window;
  std::shared_ptr<IdleSink> idle;
  std::function<void()> repaint;
  std::filesystem::path helper;

  // Guards the child's input and its replacement. The output is moved out to the reader, which
  // therefore reads without this lock.
  std::mutex child_mutex;
  process::ChildProcess child;

  std::mutex probe_mutex;  // held by state changes of the probe state below
  std::uint64_t expected = 0;
  // Set while a probe has no answer yet; reply ignores an answer when this is empty or its number
  // is not the expected one.
  std::shared_ptr<Waiter> waiter;
  std::uint64_t failures = 0;
  std::optional<Clock::time_point> retry;
  bool unhealthy = false;

  std::mutex probe_serial;  // probes run one at a time
  // Goes on counting across restarts, so an answer to an old probe cannot match a newer one.
  std::uint64_t last_probe = 0;

  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_sent = false;

  // With probe_mutex held.
  void fail(std::string_view reason) {
    unhealthy = true;
    // The count picks the delay before it is raised: the first failure waits 1 s, the second 2 s,
    // later ones 5 s. It stops at its maximum, since wrapping to 0 would bring back the shortest
    // delay.
    retry = Clock::now() + backoff(failures);
    if (failures != UINT64_MAX) ++failures;
    window.invalidate_for(reason);
    window.observe(false);
    log("owner lifecycle unhealthy", reason);
  }
  // With probe_mutex held.
  void reply(std::uint64_t number) {
    // An answer that comes after the timeout is still taken: it clears the waiter and the
    // unhealthy state, while failures and retry stay until a probe succeeds.
    if (!waiter || number != expected) return;
    auto taken = std::move(waiter);
    waiter.reset();
    if (unhealthy) {
      log("owner lifecycle responsive", "recovered");
      unhealthy = false;
    }
    taken->signal();
  }

  // True when the helper echoes the number within kProbeWait. The call blocks for up to that long
  // and must not run on the reader thread, which has to deliver the answer.
  bool probe() {
    std::lock_guard serial(probe_serial);
    {
      std::lock_guard lock(probe_mutex);
      if (waiter || (retry && Clock::now() < *retry)) return false;
    }
    const std::uint64_t number = ++last_probe;
    auto wait = std::make_shared<Waiter>();
    {
      std::lock_guard lock(probe_mutex);
      // Set before the write, or a quick answer would find no waiter and be dropped.
      expected = number;
      waiter = wait;
    }
    bool written = false;
    {
      std::lock_guard lock(child_mutex);
      if (child.input()) written = write_all(child.input().get(), "{\"probe\":" + std::to_string(number) + "}\n");
    }
    if (written && wait->wait(kProbeWait)) {
      std::lock_guard lock(probe_mutex);
      failures = 0;
      retry.reset();
      return true;
    }
    {
      std::lock_guard lock(probe_mutex);
      fail(written ? "timeout" : "stream_broken");
      // After a timeout the waiter stays for a late answer, and new probes return false at once
      // until that answer or a restart clears it. After a failed write no answer can come.
      if (!written) waiter.reset();
    }
    if (!written) {
      std::lock_guard lock(child_mutex);
      child.stop();  // the reader sees the end of the stream and restarts it
    }
    return false;
  }

  // False when the app stops during the wait.
  bool wait_restart(std::chrono::seconds delay) {
    std::unique_lock lock(stop_mutex);
    stop_changed.wait_for(lock, delay, [&] { return stopping.load() || stop_sent; });
    return !(stopping.load() || stop_sent);
  }
};

// The sequence must rise by exactly one: after 4, a 5 passes, while 4 or 6 counts as broken, since
// a gap could hide a revocation. last_sequence starts at 0 for each child, so its first line
// carries 1. False tells the reader to give up the stream.
bool apply_event(std::string_view line, std::uint64_t& last_sequence, const OwnerWindow& window) {
  auto parsed = json::parse_strict(line);
  const auto broken = [&] {
    log("owner window revoked", "observer_failure");
    window.observe(false);
    return false;
  };
  if (!parsed || !parsed->is_object()) return broken();
  const json::Json& e = *parsed;
  const auto ok = e.find("ok");
  const auto sequence = e.find("sequence");
  const auto active = e.find("active");
  const auto revoke = e.find("revoke");
  // Each field is tested for presence and type before it is read, and nothing is applied until all
  // have passed.
  if (ok == e.end() || !ok->is_boolean() || !ok->get<bool>() || sequence == e.end() || !sequence->is_number_unsigned() ||
      sequence->get<std::uint64_t>() != last_sequence + 1 || active == e.end() || !active->is_boolean() ||
      revoke == e.end() || !revoke->is_boolean()) {
    return broken();
  }
  last_sequence = sequence->get<std::uint64_t>();
  if (revoke->get<bool>()) {
    std::string event = "lifecycle_revocation";
    if (const auto name = e.find("event"); name != e.end() && name->is_string()) {
      const auto& text = name->get_ref<const std::string&>();
      // Just these three names reach the log; other text from the helper is logged as
      // lifecycle_revocation.
      if (text == "session_resigned" || text == "screen_locked" || text == "system_sleep") event = text;
    }
    log("owner window revoked", event);
    window.invalidate_for("explicit_invalidation");
  }
  window.observe(active->get<bool>());
  return true;
}

namespace {

// Reads one child's lines until its stream breaks.
void read_stream(OwnerLifecycle::Shared& s, files::UniqueFd output, std::uint64_t instance, std::uint64_t& restarts) {
  std::uint64_t last_sequence = 0;
  std::uint64_t floor = 0;
  std::string pending;
  char buffer[8192];
  for (;;) {
    const auto newline = pending.find('\n');
    if (newline == std::string::npos) {
      // The limit includes the newline, so an unfinished line of this length can no longer fit.
      // Stopping here also bounds the memory used.
      if (pending.size() >= kMaxEventLine) return;
      const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (newline + 1 > kMaxEventLine) return;
    const std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    if (!apply_event(line, last_sequence, s.window)) return;
    // apply_event returns no fields, so the line is parsed again. It has already checked that
    // active is a boolean, which the at call below relies on.
    const auto e = json::parse_strict(line);
    if (!e) return;
    const auto counter = e->find("lock_counter");
    const auto locked = e->find("screen_locked");
    // The counter may repeat or rise within one child, but not fall.
    if (counter == e->end() || !counter->is_number_unsigned() || counter->get<std::uint64_t>() < floor ||
        locked == e->end() || !locked->is_boolean()) {
      return;
    }
    const bool active = e->at("active").get<bool>() && !locked->get<bool>();
    // Passed on before the reply below wakes the prober, so after a successful probe the window
    // already has the state sent with the answer.
    s.window.snapshot(instance, counter->get<std::uint64_t>(), active);
    if (const auto probe = e->find("probe"); probe != e->end() && probe->is_number_unsigned()) {
      std::lock_guard lock(s.probe_mutex);
      s.reply(probe->get<std::uint64_t>());
      // Lines without a probe number leave the count alone, so a helper that keeps breaking before
      // it answers one moves up to the 5 s delay.
      restarts = 0;
    }
    if (const auto idle = e->find("idle_seconds"); idle != e->end()) {
      const auto revoke = e->find("revoke");
      const bool revoking = revoke != e->end() && revoke->is_boolean() && revoke->get<bool>();
      const bool number = idle->is_number();
      if (s.idle && s.idle->record(number, revoking, number ? idle->get<double>() : 0.0) && s.repaint) s.repaint();
    }
    floor = counter->get<std::uint64_t>();
  }
}

void reader(std::shared_ptr<OwnerLifecycle::Shared> s, files::UniqueFd output, std::uint64_t instance) {
  std::uint64_t restarts = 0;
  for (;;) {
    read_stream(*s, std::move(output), instance, restarts);
    {
      std::lock_guard lock(s->probe_mutex);
      s->fail("stream_broken");
      s->waiter.reset();
    }
    {
      std::lock_guard lock(s->child_mutex);
      s->child.stop();
    }
    for (;;) {
      if (!s->wait_restart(backoff(restarts))) return;
      log("restarting owner lifecycle helper", "restart");
      auto fresh = spawn(s->helper);
      // Failed spawns count too, so the delay grows for them as well.
      if (restarts != UINT64_MAX) ++restarts;
      if (!fresh) continue;
      std::lock_guard lock(s->child_mutex);
      // The destructor sets stopping before it takes child_mutex. Either the new child is stopped
      // here, or it is stored first and the destructor stops it.
      if (s->stopping.load()) {
        fresh->stop();
        continue;  // the next wait sees the stop
      }
      output = std::move(fresh->output());
      s->child = std::move(*fresh);
      {
        std::lock_guard probe_lock(s->probe_mutex);
        // A waiter left from the old child would block new probes. The two mutexes are held
        // together only here, child_mutex first.
        s->waiter.reset();
      }
      instance = next_helper.fetch_add(1);
      break;
    }
  }
}

}  // namespace

NativeResult<std::unique_ptr<OwnerLifecycle>> OwnerLifecycle::start(const std::filesystem::path& helper,
                                                                    OwnerWindow window, std::shared_ptr<IdleSink> idle,
                                                                    std::function<void()> repaint) {
  window.observe(false);
  auto child = spawn(helper);
  if (!child) return std::unexpected(NativeError::run_failed(child.error()));
  auto shared = std::make_shared<Shared>();
  shared->window = window;
  shared->idle = std::move(idle);
  shared->repaint = std::move(repaint);
  shared->helper = helper;
  files::UniqueFd output = std::move(child->output());
  shared->child = std::move(*child);
  const std::uint64_t instance = next_helper.fetch_add(1);
  std::weak_ptr<Shared> weak = shared;
  // The window's probe holds a weak pointer, so it does not keep the shared state alive and
  // returns false once that is gone.
  window.install_probe(std::make_shared<const std::function<bool()>>([weak] {
    auto s = weak.lock();
    return s && s->probe();
  }));
  window.invalidate_for("helper_started");
  std::unique_ptr<OwnerLifecycle> lifecycle(new OwnerLifecycle());
  lifecycle->shared_ = shared;
  lifecycle->window_ = window;
  try {
    lifecycle->reader_ = std::thread(reader, shared, std::move(output), instance);
  } catch (const std::system_error&) {
    // Without its reader the session gives no evidence; the window then treats it as gone.
  }
  return lifecycle;
}

// stopping is set before the child is stopped, or the reader would start another. Stopping the
// child ends the blocked read, which lets the join finish.
OwnerLifecycle::~OwnerLifecycle() {
  window_.observe(false);
  shared_->stopping.store(true);
  {
    // Set under the mutex, so the signal cannot fall between the reader's test and its sleep.
    std::lock_guard lock(shared_->stop_mutex);
    shared_->stop_sent = true;
    shared_->stop_changed.notify_all();
  }
  {
    std::lock_guard lock(shared_->child_mutex);
    shared_->child.stop();
  }
  if (reader_.joinable()) reader_.join();
  // Follows the join, when the reader can no longer change the window.
  window_.invalidate_for("helper_stopped");
  window_.remove_probe();
  window_.observe(false);
}

}  // namespace tovrel::native::owner_lifecycle
