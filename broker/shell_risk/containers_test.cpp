/*
 * Exercises the container forms, the option skipping beneath them and the package runner test on
 * hand-written word lists. Inner commands are compared in rendered form, and a case without a
 * value expects no inner command at all, which differs from an empty result. The default-command
 * test covers the related question of a recognised form that names nothing to run.
 */
#include "broker/shell_risk/containers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::render;
using testing::segment_of;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

TEST(ContainerCommand, FindsTheInnerCommand) {
  struct Case {
    Words words;
    std::optional<Lines> inner;
  };
  // Cases with sudo show that wrappers are dropped first, and "bash -c" that the inner words are
  // parsed as a command, giving two pipelines. "-P" is lower-cased to "-p" and takes "web" as its
  // value, so "ls" becomes the target and no command remains.
  const Case cases[] = {
      {{"docker", "exec", "-it", "web", "ls", "-la"}, Lines{"ls,-la"}},
      {{"docker", "exec", "-e", "A=1", "-u", "root", "web", "psql", "-c", "select 1"}, Lines{"psql,-c,select 1"}},
      {{"docker", "compose", "-f", "x.yml", "run", "--rm", "web", "python", "manage.py"},
       Lines{"python,manage.py"}},
      {{"docker-compose", "--project-name", "p", "exec", "db", "sh"}, Lines{"sh"}},
      {{"docker", "exec", "web", "--", "ls"}, Lines{"ls"}},
      {{"podman", "container", "exec", "c1", "cat", "/etc/hosts"}, Lines{"cat,/etc/hosts"}},
      {{"sudo", "docker", "exec", "web", "bash", "-c", "id; ls"}, Lines{"id", "ls"}},
      {{"DOCKER", "EXEC", "web", "ls"}, Lines{"ls"}},
      {{"docker", "exec", "web"}, std::nullopt},
      {{"docker", "exec", "web", "--"}, std::nullopt},
      {{"docker", "run", "ubuntu", "ls"}, std::nullopt},
      {{"docker", "exec", "-P", "web", "ls"}, std::nullopt},
      {{"docker", "exec", "-w"}, std::nullopt},
      {{"kubectl", "exec", "pod", "--", "ls"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto inner = container_command(segment_of(c.words));
    // An assertion rather than an expectation, because the next step dereferences both optionals.
    ASSERT_EQ(inner.has_value(), c.inner.has_value()) << ::testing::PrintToString(c.words);
    if (inner) {
      EXPECT_EQ(render(*inner), *c.inner) << ::testing::PrintToString(c.words);
    }
  }
}

TEST(ContainerCommand, CarriesTheHereDocumentInside) {
  Segment outer = segment_of({"docker", "exec", "-i", "db", "psql"});
  // Set on the outer segment by hand, since segment_of receives words alone.
  outer.heredoc = "drop table users;\n";
  outer.reads_input = true;
  auto inner = container_command(outer);
  ASSERT_TRUE(inner);
  ASSERT_EQ(render(*inner), (Lines{"psql"}));
  EXPECT_EQ((*inner)[0][0].heredoc, "drop table users;\n");
  EXPECT_TRUE((*inner)[0][0].reads_input);
}

TEST(ContainerCommand, DefaultCommand) {
  EXPECT_TRUE(runs_default_container_command(segment_of({"docker", "compose", "run", "web"})));
  // "8080:80" must be skipped as the value of "-p"; read as the service name, it would turn "web"
  // into an inner command.
  EXPECT_TRUE(runs_default_container_command(segment_of({"docker-compose", "run", "-p", "8080:80", "web"})));
  EXPECT_FALSE(runs_default_container_command(segment_of({"docker", "exec", "web", "sh"})));
  // False although no command is given, because plain "docker run" is not among the recognised
  // forms.
  EXPECT_FALSE(runs_default_container_command(segment_of({"docker", "run", "ubuntu"})));
  EXPECT_FALSE(runs_default_container_command(segment_of({"docker", "compose", "up"})));
}

TEST(ContainerOptions, SkipsOptionsAndValues) {
  Words args{"-e", "A=1", "--env=B", "-U", "root", "--", "-", "x"};
  // The index goes 0, 2, 3, 5, 6: two for "-e" with its value, one for "--env=B", two for "-U"
  // with "root", one for "--", and it stops at "-".
  EXPECT_EQ(skip_container_options(args, 0), 6u);
  // The missing value is still counted, so the result is one past the end of a single-element
  // list.
  EXPECT_EQ(skip_container_options(Words{"--name"}, 0), 2u);
  EXPECT_EQ(skip_container_options(Words{"", "-x"}, 0), 0u);
}

TEST(PackageRunner, RecognisesRunners) {
  struct Case {
    Words words;
    bool runner;
  };
  // The program is matched without its path, but the subcommand in exact case, so "npm EXEC" is no
  // runner. "bunx" needs no second word, whereas "npm" alone and an empty list give false.
  const Case cases[] = {
      {{"npx", "prettier"}, true},      {{"/usr/local/bin/pnpm", "dlx", "create-app"}, true},
      {{"npm", "EXEC", "x"}, false},    {{"npm", "exec", "x"}, true},
      {{"bun", "x", "cowsay"}, true},   {{"bun", "run", "build"}, false},
      {{"yarn", "dlx", "x"}, true},     {{"bunx"}, true},
      {{}, false},                      {{"npm"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_package_runner(c.words), c.runner) << ::testing::PrintToString(c.words);
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
