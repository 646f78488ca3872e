/*
 * Checks the flag parser mostly through parse_flags(), with tables of argument lists and the
 * fields, leftovers or complaint each must give. Refusals and help requests both come back with ok
 * false and are told apart by the exit code, and their messages are compared whole against one
 * usage text. The last test builds its own FlagSet, to reach defaults and one-letter switches that
 * the server's flags lack.
 */
#include "apps/shop/flags.h"

#include <gtest/gtest.h>

namespace rilo::shop {
namespace {

// Sorted by name, so addr comes before dir although dir is registered first. Changing a flag's
// name or help in parse_flags() means changing this text too.
constexpr std::string_view kUsage =
    "Usage of rilo-server:\n"
    "  -addr string\n"
    "    \taddress to serve on (overrides server.json)\n"
    "  -dir string\n"
    "    \tdirectory holding server.json (default: next to the binary)\n"
    "  -keys\n"
    "    \tprint the access keys and exit\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
    std::vector<std::string> rest;
  };
  // A field left out of want must still hold its default, so each row also checks that no other
  // flag was touched. In the last row a repeated flag keeps its later value.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"-dir", "/srv/shop"}, {.dir = "/srv/shop"}, {}},
      {{"--dir", "/srv/shop"}, {.dir = "/srv/shop"}, {}},
      {{"-dir=/srv/shop"}, {.dir = "/srv/shop"}, {}},
      {{"--addr=127.0.0.1:9000"}, {.addr = "127.0.0.1:9000"}, {}},
      {{"-addr=a=b"}, {.addr = "a=b"}, {}},
      {{"-dir="}, {}, {}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-dir", "-keys"}, {.dir = "-keys"}, {}},
      {{"-keys"}, {.keys = true}, {}},
      {{"--keys"}, {.keys = true}, {}},
      {{"-keys=true"}, {.keys = true}, {}},
      {{"-keys=1"}, {.keys = true}, {}},
      {{"-keys=T"}, {.keys = true}, {}},
      {{"-keys", "-keys=false"}, {}, {}},
      {{"-version", "-keys"}, {.keys = true, .version = true}, {}},
      // A switch never takes the next argument: it ends the flags.
      {{"-keys", "false"}, {.keys = true}, {"false"}},
      {{"--", "-keys"}, {}, {"-keys"}},
      {{"serve", "-keys"}, {}, {"serve", "-keys"}},
      {{"-", "-keys"}, {}, {"-", "-keys"}},
      {{"-addr", ":1", "-addr", ":2"}, {.addr = ":2"}, {}},
  };
  for (const auto& c : cases) {
    auto p = parse_flags(c.args);
    // Adds the arguments to a failure's output, since the rows share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Being an ASSERT, a refused row ends the whole test, and the rows after it do not run.
    ASSERT_TRUE(p.outcome.ok) << p.outcome.message;
    EXPECT_EQ(p.flags.dir, c.want.dir);
    EXPECT_EQ(p.flags.addr, c.want.addr);
    EXPECT_EQ(p.flags.keys, c.want.keys);
    EXPECT_EQ(p.flags.version, c.want.version);
    EXPECT_EQ(p.outcome.rest, c.rest);
  }
}

TEST(Flags, RefusedWithUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Complaints name the flag with one dash even when two were typed, as "--Keys" shows, while
  // syntax errors quote the argument as given. That row also pins that names are case-sensitive.
  const std::vector<Case> cases = {
      {{"-port", "80"}, "flag provided but not defined: -port"},
      {{"--Keys"}, "flag provided but not defined: -Keys"},
      {{"-keys", "-nope"}, "flag provided but not defined: -nope"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-keys", "--addr"}, "flag needs an argument: -addr"},
      {{"-keys=yes"}, "invalid boolean value \"yes\" for -keys: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---dir"}, "bad flag syntax: ---dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse_flags(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_FALSE(p.outcome.ok);
    EXPECT_EQ(p.outcome.exit_code, 2);
    // The complaint comes first, then a newline, then the full usage.
    EXPECT_EQ(p.outcome.message, c.complaint + "\n" + std::string(kUsage));
  }
}

TEST(Flags, HelpPrintsUsageAndEndsWell) {
  // None of these names is registered, so they reach the parser's built-in help branch.
  for (std::string h : {"-h", "--help", "-help"}) {
    auto p = parse_flags(std::vector<std::string>{h});
    EXPECT_FALSE(p.outcome.ok) << h;
    EXPECT_EQ(p.outcome.exit_code, 0) << h;
    EXPECT_EQ(p.outcome.message, kUsage) << h;
  }
}

TEST(FlagSet, UsageShowsTextDefaultsAndKeepsShortSwitchesOnOneLine) {
  std::string where = "C:\\shop";
  bool v = false;
  FlagSet set("prog");
  // The newline in the help checks that a continuation line is indented even when the first line
  // follows the switch directly.
  set.toggle("v", &v, "verbose\noutput");
  set.text("where", &where, "base");
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -v\tverbose\n"
            "    \toutput\n"
            "  -where string\n"
            "    \tbase (default \"C:\\\\shop\")\n");
  // The usage shows the value the flag started with, not a parsed one.
  std::vector<std::string> args = {"-where", "x"};
  // Parsing overwrites where, so the default found below can only come from the copy taken at
  // registration.
  ASSERT_TRUE(set.parse(args).ok);
  EXPECT_EQ(where, "x");
  EXPECT_NE(set.usage().find("(default \"C:\\\\shop\")"), std::string::npos);
}

}  // namespace
}  // namespace rilo::shop
