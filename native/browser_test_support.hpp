// Test stand-ins for what the browser handlers reach above this library: a window that
// records repaints, the single owner-check slot that keeps what it was asked, and a status
// line that keeps its last text. Not thread-safe; one test thread drives them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native/browser_handlers.hpp"

namespace tovrel::desktop::browser::testing {

class RecordingGui final : public GuiContext {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(Clock::duration delay) override { after.push_back(delay); }
  void bring_to_front() override { ++fronts; }
  int repaints = 0;
  int fronts = 0;
  std::vector<Clock::duration> after;
};

class FakeChecks final : public OwnerChecks {
 public:
  bool open() const override { return pending.has_value(); }
  BrowserTicket* held_ticket() override { return ticket ? &*ticket : nullptr; }
  void ask(BrowserOwnerRequest request, std::optional<BrowserTicket> t, bool window) override {
    pending = std::move(request);
    ticket = std::move(t);
    allowed_window = window;
  }
  bool native_check_starts() const override { return false; }
  void close() override {
    pending.reset();
    ticket.reset();
  }
  std::optional<BrowserOwnerRequest> pending;
  std::optional<BrowserTicket> ticket;
  bool allowed_window = false;
};

class FakeStatus final : public StatusLine {
 public:
  void plain(std::string t) override { last = "plain: " + t; }
  void ok(std::string t) override { last = "ok: " + t; }
  void error(std::string t) override { last = "error: " + t; }
  std::string last;
};

// Parses one browser wire line as the socket would.
inline BrowserRequest parsed_request(const std::string& line) {
  auto parsed = BrowserWire({}, {}).parse(line);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message << ": " << line;
    return BrowserRequest{};
  }
  return std::move(*parsed);
}

}  // namespace tovrel::desktop::browser::testing
