// Test support: records every traced event of the chosen targets while the guard lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/trace.hpp"

namespace tovrel::testing {

// An event copied into strings and values of its own, so it outlives the call that reported it.
// Both getters give nullopt for a missing field and for one of another type; `has` tells the two
// apart.
struct CapturedEvent {
  std::string target;
  std::string message;
  std::map<std::string, trace::Value> fields;

  std::optional<std::string> text(std::string_view name) const {
    auto it = fields.find(std::string(name));
    if (it == fields.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (const auto* d = std::get_if<trace::Debug>(&it->second)) return d->text;
    return std::nullopt;
  }
  std::optional<std::uint64_t> number(std::string_view name) const {
    auto it = fields.find(std::string(name));
    if (it == fields.end()) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return *u;
    // A negative value wraps: -1 reads as 18446744073709551615.
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  bool has(std::string_view name) const { return fields.contains(std::string(name)); }
};

// Recording happens in a shared sink for as long as the guard is installed; readers get copies
// taken under the sink's lock, so they can walk them while other threads still trace.
class TraceCapture {
 public:
  explicit TraceCapture(std::string target_prefix)
      : sink_(std::make_shared<Sink>(std::move(target_prefix))), guard_(sink_) {}

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
  }

 private:
  struct Sink : trace::Subscriber {
    explicit Sink(std::string p) : prefix(std::move(p)) {}
    // A plain prefix match: "net" also takes "network", and an empty prefix takes every target.
    bool enabled(std::string_view target, trace::Level) const override { return target.starts_with(prefix); }
    void event(const trace::Event& event) override {
      if (!event.target.starts_with(prefix)) return;
      CapturedEvent e;
      e.target = std::string(event.target);
      for (const auto& f : event.fields) {
        // The message is kept apart from the fields, so `has("message")` is false; one of any
        // other type leaves it empty.
        if (f.name == "message") {
          if (const auto* d = std::get_if<trace::Debug>(&f.value)) e.message = d->text;
          else if (const auto* s = std::get_if<std::string>(&f.value)) e.message = *s;
          continue;
        }
        // If a name comes twice, emplace keeps the first value.
        e.fields.emplace(std::string(f.name), f.value);
      }
      // Locked only for the append; the copying is done before it.
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    std::string prefix;
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  // Must be declared before guard_, which is built from it and, being destroyed first, goes while
  // this pointer still holds the sink.
  std::shared_ptr<Sink> sink_;
  trace::ScopedSubscriber guard_;
};

}  // namespace tovrel::testing
