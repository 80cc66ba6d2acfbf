#include "common/trace.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tovrel::trace {
namespace {

struct Global {
  std::mutex lock;
  std::shared_ptr<Subscriber> subscriber;
  bool installed = false;
};

Global& global() {
  static Global g;
  return g;
}

std::shared_ptr<Subscriber> current() {
  Global& g = global();
  std::lock_guard guard(g.lock);
  return g.subscriber;
}

}  // namespace

bool set_default(std::shared_ptr<Subscriber> subscriber) {
  Global& g = global();
  std::lock_guard guard(g.lock);
  if (g.installed) return false;
  g.subscriber = std::move(subscriber);
  g.installed = true;
  return true;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  Global& g = global();
  std::lock_guard guard(g.lock);
  previous_ = std::exchange(g.subscriber, std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() {
  Global& g = global();
  std::lock_guard guard(g.lock);
  g.subscriber = std::move(previous_);
}

void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  auto sub = current();
  if (!sub || !sub->enabled(target, level)) return;
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.emplace_back("message", Debug{std::string(message)});
  all.insert(all.end(), fields.begin(), fields.end());
  sub->event(Event{target, level, all});
}

}  // namespace tovrel::trace
