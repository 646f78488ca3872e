// Receipt mail: the shop's mailbox settings and a small SMTP client that
// hands one message to one recipient per connection (connect, secure the
// connection as configured, log in, send a plain-text and an HTML body,
// quit). Its errors are Russian texts naming the step that failed; the
// server passes them to the lane or the console as they are.
//
// The receipt letter itself is rendered by receipt.h; the MIME message by
// encode.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/errors/errors.h"
#include "core/json/record.h"

namespace rilo::mail {

// The mailbox ("mail" record of server.json).
struct Config {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;  // empty: no login
  std::string Password;
  std::string From;      // envelope and header sender
  std::string FromName;  // display name, may be empty
  std::string Security;  // "starttls" (also when empty), "tls", anything else: plain

  // Host, a TCP port and a sender address are set.
  bool Configured() const;
  // The "From" header: the sender alone, or the display name (an RFC 2047
  // encoded word when it is not plain ASCII) and the sender in angle brackets.
  std::string Address() const;

  bool operator==(const Config&) const = default;
};

template <json::FieldsOf<Config> C, class V>
void fields(C& c, V& v) {
  v("host", c.Host);
  v("port", c.Port);
  v("username", c.Username);
  v("password", c.Password);
  v("from", c.From);
  v.omit("fromName", c.FromName);
  v.omit("security", c.Security);
}

// How a connection is secured, from the trimmed, lower-cased setting.
enum class Security { StartTLS, TLS, None };
Security security_of(std::string_view setting);

// One letter to one recipient.
struct Message {
  std::string To;
  std::string Subject;
  std::string Text;
  std::string HTML;  // blank: the letter has the plain-text part only
};

// The recipient (trimmed) is one plain address: 3 to 254 bytes, no blank,
// line break or comma, an "@" inside it and a dot after it.
bool validAddress(std::string_view to);

// When a send must end: the whole exchange has a deadline, and a stop
// request ends it at once.
struct Stop {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token token;

  static Stop after(std::chrono::steady_clock::duration d, std::stop_token token = {});
};

class Sender {
 public:
  // Where to connect instead of the server address ("host:port" in, the
  // same form out); for tests only. Certificates are still checked against
  // the configured host.
  using Dial = std::function<std::string(std::string_view address)>;

  explicit Sender(Config config, Dial dial = nullptr, const Clock& clock = wall_clock())
      : config_(std::move(config)), dial_(std::move(dial)), clock_(clock) {}

  // Delivers the message or says which step failed. A server that took the
  // message (250 after its data) has delivered it, whatever QUIT then does.
  Result<void> Send(const Stop& stop, const Message& m) const;

 private:
  Config config_;
  Dial dial_;
  const Clock& clock_;
};

// How long a connection attempt may take.
inline constexpr std::chrono::seconds kConnectTimeout{15};

}  // namespace rilo::mail
