/*
 * Parses a command line into variables the caller owns. Registration stores a pointer to each
 * target beside its help, parse() walks the arguments once and writes through those pointers, and
 * usage() renders the same table for help and for complaints. Flags must be registered before
 * parsing, and targets written before a bad argument is met keep their new values.
 */
#include "apps/shop/flags.h"

#include <algorithm>
#include <optional>

#include "core/errors/errors.h"

namespace rilo::shop {
namespace {

// strconv.ParseBool's spellings.
std::optional<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

// The target's value is copied here as the default that usage() shows, so it must be set before
// registration.
void FlagSet::text(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, *target});
}

void FlagSet::toggle(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target, {}});
}

// The result points into flags_, so registering another flag may invalidate it. With duplicate
// names the first one registered wins.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    // A one-letter switch gives "  -v", four characters, and stays on one line; "  -keys" has
    // seven and wraps.
    std::string line = "  -" + f->name;
    if (f->text) line += " string";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help;
    for (char c : f->help) {
      if (c == '\n') help += "\n    \t";
      else help += c;
    }
    line += help;
    if (!f->initial.empty()) line += " (default " + quote(f->initial) + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  Outcome out;
  auto bad = [&](std::string complaint) {
    out.ok = false;
    out.exit_code = 2;
    out.message = complaint + "\n" + usage();
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad("bad flag syntax: " + std::string(s));
    std::optional<std::string> value;
    // Only the first "=" splits, so "addr=a=b" gives the name "addr" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when the lookup fails, so a registered flag called help or h takes
      // precedence.
      if (name == "help" || name == "h") {
        out.ok = false;
        out.exit_code = 0;
        out.message = usage();
        return out;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (f->toggle) {
      if (!value) {
        *f->toggle = true;
      } else if (auto b = parse_bool(*value)) {
        *f->toggle = *b;
      } else {
        return bad("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                   ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // Consumes the next argument unexamined; the loop's own increment then steps past it.
      value = args[++i];
    }
    *f->text = *value;
  }
  // i is the first argument not consumed, or args.size() when none is left, which makes rest
  // empty.
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

ParsedFlags parse_flags(std::span<const std::string> args) {
  ParsedFlags p;
  FlagSet set("rilo-server");
  // The set points into p, which is declared first and so outlives it. Both strings are still
  // empty here, so usage() prints no default for them.
  set.text("dir", &p.flags.dir, "directory holding server.json (default: next to the binary)");
  set.text("addr", &p.flags.addr, "address to serve on (overrides server.json)");
  set.toggle("keys", &p.flags.keys, "print the access keys and exit");
  set.toggle("version", &p.flags.version, "print the version and exit");
  p.outcome = set.parse(args);
  return p;
}

}  // namespace rilo::shop
