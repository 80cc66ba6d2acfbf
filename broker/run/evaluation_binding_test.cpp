// Bindings of commands to the files they run, over real files in a temporary project.
#include "broker/run/evaluation_binding.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::evaluation_binding {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root with "project" and "bin" side by side, so whatever sits in
// bin_ is outside the project yet reachable through PATH.
class EvaluationBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. With a canonical root, the paths
    // built here compare equal to resolved ones, so project files count as inside the project.
    root_ = fs::canonical(dir_.path());
    project_ = root_ / "project";
    bin_ = root_ / "bin";
    fs::create_directories(project_);
    fs::create_directories(bin_);
  }

  // Replaces earlier content, because the stream truncates the file. The stream is a temporary
  // that closes at the end of its statement, so the content is complete before the permissions
  // change. The default has no execute bit, which suits scripts handed to an interpreter.
  void write(const fs::path& path, std::string_view content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
  }

  // The project serves as both working folder and project folder, so relative arguments such as
  // "tool.sh" name project files. An absent path selects the default search path.
  CommandBinding bind(std::vector<std::string> argv, bool certain = true, std::optional<std::string> path = std::nullopt) {
    return command_binding(argv, project_, project_, certain, path);
  }

  // The marker for other results lets a failed comparison or a streamed message show that nothing
  // was refused.
  static std::string refusal(const CommandBinding& b) {
    const auto* r = std::get_if<Refused>(&b);
    return r ? r->message : "(not refused)";
  }
  // Gives "" for Unbound as well as Refused, so tests check that a text is not empty before they
  // rely on it being different from another.
  static std::string text(const CommandBinding& b) {
    const auto* r = std::get_if<Binding>(&b);
    return r ? r->text : "";
  }

  tovrel::testing::TempDir dir_;
  fs::path root_, project_, bin_;
};

TEST_F(EvaluationBinding, SystemToolWithCertainKindNeedsNoBinding) {
  EXPECT_TRUE(std::holds_alternative<Unbound>(bind({"/bin/ls", "-l"})));
  EXPECT_TRUE(std::holds_alternative<Unbound>(bind({"git", "status"})));
  const auto uncertain = text(bind({"/bin/ls", "-l"}, false));
  // 7 is the length of "sha256:" and 64 the number of hex digits. The assertion stops the test
  // before the prefix check if there is no binding at all.
  ASSERT_EQ(uncertain.size(), 7U + 64U);
  EXPECT_TRUE(uncertain.starts_with("sha256:"));
}

TEST_F(EvaluationBinding, OwnSearchPathAndArgumentsChangeTheBinding) {
  const auto by_default = text(bind({"ls", "-l"}, false));
  // This path is the beginning of the default one, so ls is found in the same place; the
  // difference expected below comes from the search path itself.
  const auto with_path = text(bind({"ls", "-l"}, false, "/usr/bin:/bin"));
  const auto other_args = text(bind({"ls", "-la"}, false));
  // Without these two checks, a refusal would give "" and the inequalities would hold for the
  // wrong reason.
  ASSERT_FALSE(by_default.empty());
  ASSERT_FALSE(with_path.empty());
  EXPECT_NE(by_default, with_path);
  EXPECT_NE(by_default, other_args);
  // Equal input must give equal text, or a later run could never match its remembered permission.
  EXPECT_EQ(by_default, text(bind({"ls", "-l"}, false)));
}

TEST_F(EvaluationBinding, AProgramOfTheSameNameElsewhereInPathIsAnotherBinding) {
  // What a remembered "curl ..." must not follow: PATH pointing at an agent's own curl.
  fs::copy_file("/usr/bin/true", bin_ / "curl");
  fs::permissions(bin_ / "curl", fs::perms::owner_all);
  const auto real = bind({"curl", "https://api.example.com"}, false);
  // bin_ stands first, so its copy is found before the one in /usr/bin. The expected result is a
  // refusal, not merely another binding, because bin_ is neither in the project nor a normal
  // program folder.
  const auto other = bind({"curl", "https://api.example.com"}, false, bin_.string() + ":/usr/bin");
  EXPECT_EQ(refusal(other), "An executable outside the project or a normal program directory cannot be bound.");
  EXPECT_FALSE(text(real).empty());
}

TEST_F(EvaluationBinding, ProjectScriptsAreBoundToTheirContent) {
  write(project_ / "tool.sh", "echo one\n");
  const auto first = text(bind({"sh", "tool.sh"}));
  ASSERT_FALSE(first.empty()) << refusal(bind({"sh", "tool.sh"}));
  write(project_ / "tool.sh", "echo two\n");
  // The arguments are unchanged, so only the file's new content can alter the text.
  EXPECT_NE(first, text(bind({"sh", "tool.sh"})));

  // Started by its own path, this script needs the execute bit, unlike tool.sh, which sh merely
  // reads.
  write(project_ / "run-me", "#!/bin/sh\necho hi\n", fs::perms::owner_all);
  EXPECT_FALSE(text(bind({"./run-me"})).empty()) << refusal(bind({"./run-me"}));
}

TEST_F(EvaluationBinding, ScriptSizeLimit) {
  // Exactly 1048576 bytes is still accepted; one byte more, below, is refused.
  write(project_ / "big.sh", std::string(kMaxScriptBytes, '#'));
  EXPECT_FALSE(text(bind({"sh", "big.sh"})).empty());
  write(project_ / "big.sh", std::string(kMaxScriptBytes + 1, '#'));
  EXPECT_EQ(refusal(bind({"sh", "big.sh"})), "The project script must be a regular file of at most 1 MiB.");
}

TEST_F(EvaluationBinding, Refusals) {
  fs::copy_file("/usr/bin/true", project_ / "native");
  // The link lies in the project but its target does not, so "./escape" is judged by where it
  // leads.
  fs::create_symlink("/usr/bin/true", project_ / "escape");
  // These names all lead to the same dash file, so the runner refusals expected below depend on
  // the name used, not on the resolved program.
  for (const auto* name : {"make", "npm", "cargo", "python2"}) {
    fs::create_symlink("/usr/bin/dash", bin_ / name);
  }
  fs::create_symlink("/usr/bin/dash", bin_ / "python3.12");
  fs::create_symlink("/usr/bin/true", bin_ / "mystery");
  write(root_ / "outside.sh", "echo out\n");
  const std::string own_path = bin_.string() + ":/usr/bin";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> path;
    std::string message;
  };
  // The cases run with a certain kind, which therefore does not prevent a refusal. In
  // "/usr/bin::/bin" and ":/usr/bin" the empty entry stands for the current folder, so it counts
  // as relative. tool.sh and x.py are not created in this test; those refusals come from the
  // option and the runner name.
  const Case cases[] = {
      {{""}, std::nullopt, "An empty command cannot have a remembered evaluation permission."},
      {{"./native"}, std::nullopt, "A project-local native program or interpreter needs a fresh evaluation permission."},
      {{"./escape"}, std::nullopt, "A project executable escapes the project through its path or a symlink."},
      {{"make", "all"}, own_path, "A project runner needs a fresh evaluation permission."},
      {{"npm", "test"}, own_path, "A project runner needs a fresh evaluation permission."},
      {{"cargo", "build"}, own_path, "A project runner needs a fresh evaluation permission."},
      {{"python2", "x.py"}, own_path, "A project runner needs a fresh evaluation permission."},
      {{"sh", "-x", "tool.sh"}, std::nullopt, "Interpreter options, modules, and stdin sources cannot be bound."},
      {{"sh"}, std::nullopt, "An interactive interpreter cannot be bound."},
      {{"sh", "-c"}, std::nullopt, "The inline source is missing."},
      {{"sh", "--"}, std::nullopt, "The script path is missing."},
      {{"sh", "../outside.sh"}, std::nullopt, "The script is outside the project, possibly through a symlink."},
      {{"mystery"}, own_path, "Unknown native command semantics need a fresh evaluation permission."},
      {{"ls"}, "/usr/bin::/bin", "A relative PATH entry cannot have a remembered evaluation permission."},
      {{"ls"}, ":/usr/bin", "A relative PATH entry cannot have a remembered evaluation permission."},
      {{"tovrel-no-such-tool"}, std::nullopt, "The command cannot be resolved in PATH."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(bind(c.argv, true, c.path)), c.message) << c.argv.front();
  // The accepted counterpart: a versioned python3 name with inline source can be bound, while
  // python2 above is refused as a runner.
  EXPECT_FALSE(text(bind({"python3.12", "-c", "print(1)"}, true, own_path)).empty());
}

// "" and no value must stay distinct: the first records that no binding is needed, the second that
// nothing may be remembered.
TEST(StoredForm, BindingNoBindingAndRefusal) {
  EXPECT_EQ(stored_form(Binding{"sha256:ab"}), "sha256:ab");
  EXPECT_EQ(stored_form(Unbound{}), "");
  EXPECT_EQ(stored_form(Refused{"no"}), std::nullopt);
}

}  // namespace
}  // namespace tovrel::broker::evaluation_binding
