// The SMTP client: one conversation per send over Asio, with OpenSSL for
// implicit TLS and STARTTLS. The whole exchange runs on a private
// io_context in the caller's thread; one timer closes the socket at the
// deadline and a stop request does the same, so no step can hang.
#include "core/mail/mail.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/mail/encode.h"
#include "core/money/money.h"
#include "core/platform/platform.h"
#include "core/text/text.h"

namespace rilo::mail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using text::trim_space;

bool Config::Configured() const {
  // A Host or From made only of blanks counts as unset. Port is a 64-bit setting, so both ends are
  // checked: 0 and 65536 are refused, 1 and 65535 pass.
  return !trim_space(Host).empty() && Port > 0 && Port <= 65535 && !trim_space(From).empty();
}

std::string Config::Address() const {
  const std::string from(trim_space(From));
  const std::string_view name = trim_space(FromName);
  if (name.empty()) return from;
  return encode_name(name) + " <" + from + ">";
}

Security security_of(std::string_view setting) {
  std::string s(trim_space(setting));
  // Only ASCII letters are lowered, so the result does not depend on the locale: " TLS " is
  // trimmed and becomes "tls". An unknown word falls through to None, and with a user name set,
  // login() then refuses any host but the local ones.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s.empty() || s == "starttls") return Security::StartTLS;
  if (s == "tls") return Security::TLS;
  return Security::None;
}

bool validAddress(std::string_view to) {
  const std::string_view t = trim_space(to);
  if (t.size() < 3 || t.size() > 254) return false;
  if (t.find_first_of(" \t\r\n,") != std::string_view::npos) return false;
  const size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return false;
  return t.substr(at + 1).find('.') != std::string_view::npos;
}

Stop Stop::after(std::chrono::steady_clock::duration d, std::stop_token token) {
  // The limit is fixed here, so time spent before Send is called counts against it. The steady
  // clock keeps it from moving when the system time is changed.
  return Stop{std::chrono::steady_clock::now() + d, std::move(token)};
}

namespace {

constexpr std::string_view kTimedOut = "время ожидания истекло";
constexpr std::string_view kStopped = "отправка прервана";
// A server's reply, all its lines together, is at most this long.
constexpr size_t kMaxReply = 64 << 10;

// "host:port", with an IPv6 address in brackets.
std::string server_address(std::string_view host, std::int64_t port) {
  // A colon in the host means IPv6. Brackets keep its colons apart from the port's: "::1" with 587
  // gives "[::1]:587", which split_address takes apart again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The host and port of "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_address(std::string_view address) {
  // The port follows the last colon, so "[::1]:587" splits into "[::1]" and "587". The brackets
  // then come off, since the resolver takes the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), ""};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(address.substr(colon + 1))};
}

bool local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// One reply: its code and the text of each line.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  std::string text() const {
    std::string out = std::to_string(code);
    // The code stands once, before the first line; later lines follow on lines of their own. Code
    // 250 with "a" and "b" gives "250 a\nb".
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : " ") + lines[i];
    return out;
  }
};

// How an asynchronous step ended.
struct Outcome {
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
};

// The completion handler of every step.
struct Completion {
  // Asio copies and moves handlers freely, so every copy points to the one Outcome that run()
  // watches.
  std::shared_ptr<Outcome> outcome;
  void operator()(const error_code& ec) const {
    outcome->ec = ec;
    outcome->done = true;
  }
  void operator()(const error_code& ec, std::size_t n) const {
    outcome->bytes = n;
    (*this)(ec);
  }
  // Takes the second argument of steps whose result is not a byte count, such as the endpoint
  // async_connect reports, and drops it. A size_t goes to the overload above, because a
  // non-template match is preferred.
  template <class Any>
  void operator()(const error_code& ec, const Any&) const {
    (*this)(ec);
  }
};

// Holds one connection from connect() to quit(). Each call blocks until its step ends, and io_
// runs only inside run(), so step, timer and abort handlers all execute in the caller's thread and
// the members need no lock. Once why_ is set, every later step fails with that reason.
class Conversation {
 public:
  Conversation(const Stop& stop, std::string host)
      : host_(std::move(host)), deadline_(stop.deadline) {
    // SSL_CERT_FILE and SSL_CERT_DIR are honoured here, as OpenSSL does.
    error_code ignored;
    tls_.set_default_verify_paths(ignored);
    platform::add_system_roots(SSL_CTX_get_cert_store(tls_.native_handle()));
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    // Created after the minimum version is set, because an SSL object copies such settings from
    // its context when it is made.
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, tls_);
    arm(deadline_);
    // The callback runs in the thread that requests the stop, or right here if the stop was
    // already requested. It therefore only posts: abort() itself runs from run() in the caller's
    // thread, and an early stop fails the first step.
    if (stop.token.stop_possible())
      on_stop_.emplace(stop.token, [this] { asio::post(io_, [this] { abort(kStopped); }); });
  }

  ~Conversation() {
    // Unregistering waits for a callback that is running in another thread, so nothing can post to
    // io_ once the members start to be destroyed.
    on_stop_.reset();
    error_code ignored;
    stream_->next_layer().close(ignored);
  }

  // TCP to the address, and TLS at once when asked; within the connection
  // time-out as well as the deadline.
  Result<void> connect(std::string_view address, bool implicit_tls) {
    // The earlier limit wins: with 30 s left an attempt gets 15 s, with 2 s left it gets 2 s. It
    // covers name lookup, TCP and an implicit TLS handshake together.
    arm(std::min(deadline_, std::chrono::steady_clock::now() + kConnectTimeout));
    auto [host, port] = split_address(address);
    tcp::resolver::results_type endpoints;
    auto resolved = run([&](Completion done) {
      // A lambda takes the result here, because Completion alone would drop the endpoints. Writing
      // to the local through a reference works since run() waits for the handler.
      resolver_.async_resolve(
          host, port, [&endpoints, done](const error_code& ec, tcp::resolver::results_type r) {
            endpoints = std::move(r);
            done(ec);
          });
    });
    if (!resolved) return resolved;
    auto connected =
        run([&](Completion done) { asio::async_connect(stream_->next_layer(), endpoints, done); });
    if (!connected) return connected;
    if (implicit_tls) {
      if (auto r = handshake(); !r) return r;
    }
    // Without this the connect limit would stay armed and close the socket in the middle of a
    // later step.
    arm(deadline_);
    return {};
  }

  // The reply must have the expected code: three digits, or a shorter
  // prefix of them (25 takes 250 and 251).
  Result<Reply> expect(int want) {
    auto reply = read_reply();
    if (!reply) return std::unexpected(reply.error());
    int code = reply->code;
    // Cuts the code to as many digits as want has: for 25 one pass turns 251 into 25, for 250
    // there is no pass. want must be at least 1, as 0 times 10 never reaches 100.
    for (int d = want; d < 100; d *= 10) code /= 10;
    if (code != want) return fail(reply->text());
    return reply;
  }

  Result<Reply> command(std::string_view line, int want) {
    // A line break inside an address would reach the server as a second command, so such a line is
    // refused before a byte of it is written.
    if (line.find_first_of("\r\n") != std::string_view::npos)
      return fail("a line must not contain CR or LF");
    if (auto r = write(std::string(line) + "\r\n"); !r) return std::unexpected(r.error());
    return expect(want);
  }

  // EHLO (HELO when refused), once per secured state.
  Result<void> hello() {
    // The stored result, success or failure, is given back without talking to the server again, so
    // login() and mail_from() can both ask for it.
    if (hello_) return *hello_;
    extensions_.clear();
    auto ehlo = command("EHLO localhost", 250);
    if (ehlo) {
      for (size_t i = 1; i < ehlo->lines.size(); ++i) {
        std::string word = ehlo->lines[i].substr(0, ehlo->lines[i].find(' '));
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        extensions_.insert(std::move(word));
      }
      hello_ = Result<void>{};
    } else {
      // After HELO the extension set stays empty, so login() is refused for want of AUTH and
      // mail_from() adds no parameters.
      auto helo = command("HELO localhost", 250);
      hello_ = helo ? Result<void>{} : Result<void>(std::unexpected(helo.error()));
    }
    return *hello_;
  }

  Result<void> starttls() {
    if (auto r = hello(); !r) return r;
    // Sent whether or not the server listed the extension; one that lacks it gives another code
    // than 220, and its own words end up in the error.
    if (auto r = command("STARTTLS", 220); !r) return std::unexpected(r.error());
    // Nothing the server sent before the handshake may count after it.
    in_.clear();
    if (auto r = handshake(); !r) return r;
    // What the server offered before TLS no longer holds, and some servers offer AUTH only after
    // it, so EHLO is sent again over the secured stream.
    hello_.reset();
    return hello();
  }

  Result<void> login(std::string_view user, std::string_view password) {
    if (auto r = hello(); !r) return r;
    // The password never crosses a network in the clear.
    if (!secure_ && !local_host(host_)) return fail("unencrypted connection");
    if (!extensions_.contains("AUTH")) return fail("the server does not offer AUTH");
    std::string plain;
    // AUTH PLAIN takes an authorization identity, the user and the password, with NUL between
    // them. The first is left empty: "shop" and "pw" make 8 bytes, NUL shop NUL pw.
    plain.append(1, '\0').append(user).append(1, '\0').append(password);
    if (auto r = command("AUTH PLAIN " + crypto::base64_std(plain, true), 235); !r)
      return std::unexpected(r.error());
    return {};
  }

  Result<void> mail_from(std::string_view from) {
    if (auto r = hello(); !r) return r;
    std::string line = fmt::format("MAIL FROM:<{}>", from);
    // Parameters go only to a server that announced them, as others may reject the whole command.
    if (extensions_.contains("8BITMIME")) line += " BODY=8BITMIME";
    if (extensions_.contains("SMTPUTF8")) line += " SMTPUTF8";
    if (auto r = command(line, 250); !r) return std::unexpected(r.error());
    return {};
  }

  Result<void> rcpt_to(std::string_view to) {
    if (auto r = command(fmt::format("RCPT TO:<{}>", to), 25); !r)
      return std::unexpected(r.error());
    return {};
  }

  // The text must already be dot-stuffed and carry the closing "." line, for nothing is added
  // here. The 354 only invites the text; the 250 after it is the acceptance.
  Result<void> data(std::string_view stuffed) {
    if (auto r = command("DATA", 354); !r) return std::unexpected(r.error());
    if (auto r = write(std::string(stuffed)); !r) return r;
    if (auto r = expect(250); !r) return std::unexpected(r.error());
    return {};
  }

  Result<void> quit() {
    if (auto r = command("QUIT", 221); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Starts one asynchronous step and runs the conversation's handlers until
  // it ends; the deadline timer is always pending, so run_one waits.
  template <class Start>
  Result<void> run(Start&& start) {
    auto outcome = std::make_shared<Outcome>();
    start(Completion{outcome});
    // The handler that runs may be the timer's or the stop's. It closes the socket, and the loop
    // goes on until the step itself ends with an error.
    while (!outcome->done && io_.run_one() > 0) {
    }
    // Tested before ec, since a step cut off by abort() ends with a mere "cancelled" error that
    // would hide the real reason.
    if (why_) return fail(std::string(*why_));
    if (!outcome->done) return fail(std::string(kStopped));
    if (outcome->ec) return fail(outcome->ec.message());
    last_bytes_ = outcome->bytes;
    return {};
  }

  // Closes the socket at `when` (replacing the previous deadline).
  void arm(std::chrono::steady_clock::time_point when) {
    // Moving the timer cannot recall a wait whose handler is already queued; that one arrives
    // without an error. If the connect limit (generation 2) fires just as connect() arms the
    // deadline (generation 3), the numbers differ and it is ignored.
    const unsigned generation = ++timer_generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation](const error_code& ec) {
      if (!ec && generation == timer_generation_) abort(kTimedOut);
    });
  }

  void abort(std::string_view why) {
    // The first reason stays: a stop that comes after the time-out does not change the message.
    if (!why_) why_ = why;
    error_code ignored;
    resolver_.cancel();
    stream_->next_layer().close(ignored);
  }

  // Calls f with the stream the conversation speaks on now.
  template <class F>
  void on_stream(F&& f) {
    if (secure_) {
      f(*stream_);
    } else {
      f(stream_->next_layer());
    }
  }

  Result<void> handshake() {
    // Certificates are checked against the configured host, whatever
    // address the connection went to.
    if (!ip_literal(host_)) SSL_set_tlsext_host_name(stream_->native_handle(), host_.c_str());
    stream_->set_verify_mode(ssl::verify_peer);
    // Chain verification alone would accept a valid certificate issued to some other host; this
    // ties it to host_.
    stream_->set_verify_callback(ssl::host_name_verification(host_));
    auto r =
        run([&](Completion done) { stream_->async_handshake(ssl::stream_base::client, done); });
    // Set only after a successful handshake: from here on_stream() picks the TLS stream, and
    // login() allows remote hosts.
    if (r) secure_ = true;
    return r;
  }

  Result<void> write(std::string bytes) {
    return run([&](Completion done) {
      on_stream([&](auto& s) { asio::async_write(s, asio::buffer(bytes), done); });
    });
  }

  Result<std::string> read_line() {
    auto r = run([&](Completion done) {
      on_stream([&](auto& s) {
        // A read may bring more than one line; the rest waits in in_ and serves the next call. A
        // line that does not end within kMaxReply bytes fails the step.
        asio::async_read_until(s, asio::dynamic_buffer(in_, kMaxReply), "\r\n", done);
      });
    });
    if (!r) return std::unexpected(r.error());
    // The count includes the CR LF: for "220 ready" it is 11, so 9 bytes are returned and 11
    // removed.
    std::string line = in_.substr(0, last_bytes_ - 2);
    in_.erase(0, last_bytes_);
    return line;
  }

  Result<Reply> read_reply() {
    Reply reply;
    for (size_t total = 0;;) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      total += line->size();
      const bool digits = line->size() >= 3 &&
                          std::isdigit(static_cast<unsigned char>((*line)[0])) &&
                          std::isdigit(static_cast<unsigned char>((*line)[1])) &&
                          std::isdigit(static_cast<unsigned char>((*line)[2]));
      // After the three digits comes "-" when more lines follow, and a blank or nothing on the
      // last one: "250-SIZE 100" continues, "250 HELP" ends the reply.
      if (!digits || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
        return failf("short response: {}", *line);
      const int code = std::stoi(line->substr(0, 3));
      if (!reply.lines.empty() && code != reply.code)
        return failf("inconsistent reply code: {}", *line);
      reply.code = code;
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (line->size() == 3 || (*line)[3] == ' ') return reply;
      if (total > kMaxReply) return fail("reply too long");
    }
  }

  const std::string host_;
  const std::chrono::steady_clock::time_point deadline_;
  // Declared before the stream, resolver and timer that refer to it, so it is destroyed after
  // them.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  tcp::resolver resolver_{io_};
  asio::steady_timer timer_{io_};
  unsigned timer_generation_ = 0;
  std::optional<std::string_view> why_;  // set when the deadline or a stop closed the socket
  bool secure_ = false;
  std::string in_;  // read and not yet taken
  std::size_t last_bytes_ = 0;
  // Empty until EHLO or HELO has been tried in the present state; starttls() empties it again.
  std::optional<Result<void>> hello_;
  std::set<std::string> extensions_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace

Result<void> Sender::Send(const Stop& stop, const Message& m) const {
  if (!config_.Configured()) return fail("почта магазина не настроена");
  const std::string to(trim_space(m.To));
  if (!validAddress(to)) return failf("{} не похоже на адрес почты", quote(m.To));
  // The configured host, not the address dial_ returns, goes to the Conversation, which checks
  // certificates and the clear-text login rule against it.
  const std::string host(trim_space(config_.Host));
  const std::string server = server_address(host, config_.Port);
  const Security security = security_of(config_.Security);

  Conversation smtp(stop, host);
  if (auto r = smtp.connect(dial_ ? dial_(server) : server, security == Security::TLS); !r)
    return failf("почтовый сервер {} не отвечает: {}", server, r.error().message);
  // In SMTP the server speaks first: its 220 greeting must be read before any command, or it would
  // be taken for the answer to one.
  if (auto r = smtp.expect(220); !r)
    return failf("почтовый сервер {} ответил не по протоколу: {}", server, r.error().message);
  // A failed STARTTLS ends the send; there is no retry over the plain connection.
  if (security == Security::StartTLS) {
    if (auto r = smtp.starttls(); !r)
      return failf("не удалось защитить соединение с {}: {}", server, r.error().message);
  }
  if (const std::string user(trim_space(config_.Username)); !user.empty()) {
    if (auto r = smtp.login(user, config_.Password); !r)
      return failf("почтовый сервер не принял логин {}: {}", user, r.error().message);
  }
  if (auto r = smtp.mail_from(trim_space(config_.From)); !r)
    return failf("сервер не принял отправителя {}: {}", config_.From, r.error().message);
  if (auto r = smtp.rcpt_to(to); !r)
    return failf("сервер не принял адрес {}: {}", to, r.error().message);
  if (auto r = smtp.data(dot_stuffed(compose(config_, m, clock_.now()))); !r) return r;
  // The server has taken the message: a QUIT that fails now must not make
  // the lane send the receipt again.
  (void)smtp.quit();
  return {};
}

}  // namespace rilo::mail
