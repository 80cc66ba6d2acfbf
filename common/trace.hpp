// A small structured tracing facade: code emits events with a target (its module path),
// a level, a message and named fields; one process-wide subscriber decides what to do
// with them. Without a subscriber events are dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovrel::trace {

enum class Level { Trace, Debug, Info, Warn, Error };

// A field value. `Debug` holds a value that only has a debug form (written as is);
// text is written quoted and escaped by subscribers that print it.
struct Debug {
  std::string text;
};
using Value = std::variant<std::string, Debug, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  std::string_view target;
  Level level;
  // The message first, as the field "message" with a debug form, then the other fields.
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void event(const Event& event) = 0;
};

// Installs the process-wide subscriber; false (and nothing changes) when one is installed.
bool set_default(std::shared_ptr<Subscriber> subscriber);

// For tests: replaces the subscriber for the life of the guard.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

// Emits one event: `message` becomes the first field, named "message".
void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(target, Level::Info, message, fields);
}

}  // namespace tovrel::trace
