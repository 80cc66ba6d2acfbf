/*
 * Checks that an event is recorded only while a scoped subscriber is installed and its target and
 * level are enabled. Five events are sent, and only "hello" may leave a line.
 */
#include "common/trace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel::trace {
namespace {

struct Capture : Subscriber {
  std::vector<std::string> lines;
  bool enabled(std::string_view target, Level level) const override { return target == "t" && level >= Level::Info; }
  void event(const Event& e) override {
    std::string line;
    for (const auto& f : e.fields) {
      line += std::string(f.name) + ";";
      // Only Debug values add their text. The message does so, while the integer 3 leaves just its
      // name, "generation;".
      if (const auto* d = std::get_if<Debug>(&f.value)) line += d->text + ";";
    }
    lines.push_back(line);
  }
};

TEST(Trace, EventsReachTheSubscriberWithTheMessageFirst) {
  info("t", "dropped: no subscriber");
  auto capture = std::make_shared<Capture>();
  {
    ScopedSubscriber guard(capture);
    info("t", "hello", {{"generation", std::uint64_t{3}}});
    emit("t", Level::Debug, "too verbose");
    info("other", "not enabled");
  }
  info("t", "after the guard");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0], "message;hello;generation;");
}

}  // namespace
}  // namespace tovrel::trace
