/*
 * Runs the frame functions on real descriptors: temporary files for reading and a pipe for a round
 * trip. Input puts chosen bytes in a file, length_prefix builds the four length bytes, and
 * consecutive read_frame calls share the file's offset, so each continues where the last one
 * stopped.
 */
#include "browser/relay_frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tovrel::browser::relay {
namespace {

// A file holding the given bytes, read back from its start.
class Input {
 public:
  // read_frame works on the descriptor and bypasses the stdio buffer, so the bytes must be flushed
  // and the offset set back to 0 first.
  explicit Input(const std::string& bytes) : file_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
    std::rewind(file_);
  }
  ~Input() { std::fclose(file_); }
  // A copy would close the same file twice.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  int fd() const { return fileno(file_); }

 private:
  std::FILE* file_;
};

std::string length_prefix(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

TEST(RelayFrame, ReadsFramesUpToTheLimitAndThenTheEnd) {
  const std::string largest(kMaxFrameBytes, 'x');
  // Three frames back to back, of 2, 0 and 65,536 bytes. The empty one must come back as a frame,
  // not as the end of the input.
  Input input(length_prefix(2) + "{}" + length_prefix(0) + length_prefix(kMaxFrameBytes) + largest);
  auto first = read_frame(input.fd());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SecretBytes>(*first).view(), "{}");
  auto empty = read_frame(input.fd());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<SecretBytes>(*empty).empty());
  auto big = read_frame(input.fd());
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<SecretBytes>(*big).view(), largest);
  auto end = read_frame(input.fd());
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(*end));
}

TEST(RelayFrame, RefusesLongFramesAndInputThatEndsInsideOne) {
  struct Case {
    std::string bytes;
    std::string code;
  };
  // One byte over the limit, a prefix cut to three of its four bytes, and a body of two bytes
  // where five were promised.
  const std::vector<Case> cases = {
      {length_prefix(kMaxFrameBytes + 1) + std::string(kMaxFrameBytes + 1, 'x'), "invalid_data"},
      {length_prefix(2).substr(0, 3), "unexpected_end"},
      {length_prefix(5) + "{}", "unexpected_end"},
  };
  for (const auto& c : cases) {
    Input input(c.bytes);
    auto read = read_frame(input.fd());
    ASSERT_FALSE(read) << c.code;
    EXPECT_EQ(read.error().code, c.code);
  }
  Input too_long(length_prefix(kMaxFrameBytes + 1) + "{}");
  EXPECT_EQ(read_frame(too_long.fd()).error().message, "the message is too long");
  // Offset 4 is just past the prefix.
  EXPECT_EQ(::lseek(too_long.fd(), 0, SEEK_CUR), 4) << "the body of a refused frame is not read";
}

TEST(RelayFrame, WritesLengthThenTextAndEncodesAnswers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The short frame fits in the pipe's buffer, so one thread can write it all before reading it.
  const SecretText answer = encode(wire::Response::error("timeout", "Tovrel did not answer in time. Nothing was filled."));
  ASSERT_TRUE(write_frame(fds[1], answer.view()));
  ::close(fds[1]);
  auto read = read_frame(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<SecretBytes>(*read).view(),
            R"({"ok":false,"code":"timeout","message":"Tovrel did not answer in time. Nothing was filled.","data":{"type":"none"}})");
}

}  // namespace
}  // namespace tovrel::browser::relay
