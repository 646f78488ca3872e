// Errors are values: every fallible operation returns Result<T>.
// An Error carries the text shown in logs or to users and an optional kind
// tag for the few failures callers must recognise. Wrapping prefixes context
// in the "context: cause" form used by every message in the system.
#pragma once

#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>

namespace rilo {

struct Error {
  std::string message;
  std::string kind;  // empty for ordinary failures

  const std::string& text() const { return message; }
  bool is(std::string_view k) const { return !kind.empty() && kind == k; }
};

// Marked [[nodiscard]] (and the build makes a dropped one an error): an
// error that nobody looks at is lost.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}
};

// An unexpected Error with the given text (and optional kind).
inline std::unexpected<Error> fail(std::string message, std::string kind = {}) {
  return std::unexpected(Error{std::move(message), std::move(kind)});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> fmt, Args&&... args) {
  return fail(fmt::format(fmt, std::forward<Args>(args)...));
}

// "context: cause"; the kind of the cause is kept so callers can still match it.
inline Error wrap(const Error& cause, std::string_view context) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return Error{std::move(m), cause.kind};
}

inline std::unexpected<Error> fail_wrap(const Error& cause, std::string_view context) {
  return std::unexpected(wrap(cause, context));
}

// The text in double quotes (the messages' %q), with \" \\ and escapes for
// control characters and invalid UTF-8; printable Unicode is kept as it is.
std::string quote(std::string_view s);

// One character in single quotes, escaped the same way: 'x'.
std::string quote_rune(char32_t r);

}  // namespace rilo
