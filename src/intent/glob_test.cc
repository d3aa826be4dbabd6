#include "intent/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvance::intent {
namespace {

TEST(MatchResource, Table) {
  struct Case {
    const char* glob;
    std::string resource;
    bool want;
  };
  const Case kCases[] = {
      {"/home/a/**", "/home/a/", true},
      {"/home/a/**", "/home/a/x/y", true},
      {"/home/a/**", "/home/a", false},
      {"**/.env", "/srv/app/.env", true},
      {"**/.env", ".env", false},
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"/etc/hosts", "/etc/hosts", true},
      {"/etc/hosts", "/etc/hosts2", false},
      {"/etc/hosts", "/etc", false},
      {"**/id_*", "/home/u/.ssh/id_rsa", true},
      {"**/id_*", "/home/u/.ssh/id_rsa/x", false},
      {"/tmp/?", "/tmp/a", true},
      {"/tmp/?", "/tmp/ab", false},
      {"/tmp/?", "/tmp//", false},
      {"a+b.c", "a+b.c", true},
      {"a+b.c", "aab.c", false},
      {"a+b.c", "a+bxc", false},
      {"(a|b)[c]{1}^$\\", "(a|b)[c]{1}^$\\", true},
      {"(a|b)", "a", false},
      // "?" takes a whole character of several bytes.
      {"/tmp/?", "/tmp/é", true},
      {"/tmp/??", "/tmp/é", false},
      {"/tmp/é*", "/tmp/éa", true},
      // Runs of stars: "***" is "**" then "*".
      {"/a/***", "/a/b/c", true},
      {"/a/*/**", "/a/b/c/d", true},
      {"/a/*/**", "/a/b", false},
      {"**/.aws/**", "/home/u/.aws/credentials", true},
      {"**/secrets/**", "/srv/secrets/", true},
      {"**/*.pem", "/etc/ssl/x.pem", true},
      {"**/*.pem", "/etc/ssl/x.pem/y", false},
      {"*a*b", "xaxb", true},
      {"*a*b", "xa/xb", false},
      {"**a**b", "xa/xb", true},
      {"", "", true},
      {"", "x", false},
      {"**", "", true},
      {"*", "", true},
      {"*", "/", false},
      {"?", "", false},
      {"/a/**/b", "/a/b", false},
      {"/a/**/b", "/a//b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"**", "line\nbreak", true},
  };
  // The same literal text in front of both changes no result, and takes the
  // glob past the bit-parallel matcher's 63 tokens to the general one.
  const std::string pad(70, 'p');
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchResource(c.glob, c.resource), c.want) << c.glob << " vs " << c.resource;
    EXPECT_EQ(MatchResource(pad + c.glob, pad + c.resource), c.want) << "padded: " << c.glob << " vs " << c.resource;
  }
}

// Globs built to make a backtracking matcher explode, over a large resource:
// the walk keeps constant stack and finishes (a backtracking engine would
// overflow or run for minutes).
TEST(MatchResource, PathologicalInputsStayLinear) {
  // The last literal is found nowhere: every quick check passes and the
  // whole resource is walked. 20 repeats fit the bit-parallel matcher, 40
  // take the general one.
  const std::string many_a = std::string(256 << 10, 'a') + "c";
  for (int reps : {20, 40}) {
    std::string glob_any, glob_star;
    for (int i = 0; i < reps; ++i) {
      glob_any += "**a";
      glob_star += "*a";
    }
    EXPECT_FALSE(MatchResource(glob_any + "b**c", many_a)) << reps;
    EXPECT_TRUE(MatchResource(glob_any + "**c", many_a)) << reps;
    EXPECT_FALSE(MatchResource(glob_star + "b*c", many_a)) << reps;
    EXPECT_TRUE(MatchResource(glob_star + "*c", many_a)) << reps;
  }
  std::string slashes;
  for (int i = 0; i < 20000; ++i) slashes += "a/";
  EXPECT_TRUE(MatchResource("**/a/**/a/**/", slashes));
  EXPECT_FALSE(MatchResource("**/a/**/a/**/b**/", slashes));
  // A long glob over a long resource.
  std::string long_glob(4096, '?');
  EXPECT_FALSE(MatchResource(long_glob, std::string(4095, 'x')));
  EXPECT_TRUE(MatchResource(long_glob, std::string(4096, 'x')));
}

}  // namespace
}  // namespace quorvance::intent
