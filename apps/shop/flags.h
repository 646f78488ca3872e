// Command-line flags: "-name" or "--name",
// a value after a blank or after "=", switches also as "-name=true". Parsing
// stops at the first argument that is not a flag, or after "--".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::shop {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The targets must outlive the set; they keep their value when the flag is
  // not given.
  void text(std::string name, std::string* target, std::string help);
  void toggle(std::string name, bool* target, std::string help);

  struct Outcome {
    bool ok = true;        // false: stop with exit_code
    int exit_code = 0;     // 2 on a bad command line, 0 after -h/-help
    std::string message;   // for standard error: the complaint and the usage
    std::vector<std::string> rest;  // arguments after the flags
  };
  // `args` without the program name.
  Outcome parse(std::span<const std::string> args);

  // "Usage of <program>:" and every flag with its help, by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* toggle = nullptr;
    std::string initial;  // shown in the usage when not empty
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// The server's own flags.
struct Flags {
  std::string dir;
  std::string addr;
  bool keys = false;
  bool version = false;
};

struct ParsedFlags {
  Flags flags;
  FlagSet::Outcome outcome;
};

ParsedFlags parse_flags(std::span<const std::string> args);

}  // namespace rilo::shop
