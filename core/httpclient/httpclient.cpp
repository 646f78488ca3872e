/*
 * Runs one HTTP exchange on a curl handle of its own and blocks until it ends. Do checks the stop
 * request, the time left and the headers, sets the options and performs the transfer. Meanwhile
 * curl calls the on_ functions, most of which share one Transfer on Do's stack: they store the
 * reply, enforce the byte limit and note why they ended the exchange. Afterwards Do reads those
 * notes before curl's own code, since curl reports only that a callback gave up.
 */
#include "core/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <mutex>

#include "core/platform/platform.h"

namespace rilo::httpclient {
namespace {

// Curl's process-wide set-up runs on the first exchange; other threads that arrive meanwhile wait
// in call_once until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by Do and the callbacks of one exchange. The pointers refer to Do's arguments,
// which outlive the transfer because Do blocks. sink and admit point at functions that may
// themselves be empty.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<Result<void>(std::string_view)>* sink = nullptr;
  std::optional<Error> sink_error;
  const std::function<Result<void>(std::string_view)>* admit = nullptr;
  std::optional<Error> admit_error;
  // Bytes already given to the sink, never above limit, so limit - sunk cannot wrap around.
  std::size_t sunk = 0;
  std::string reason;
  std::string body;
  std::size_t limit = 0;
  // Set when on_data ends the transfer at the limit; it lets Do tell that wanted write error from
  // a real one.
  bool truncated = false;
  bool stopped = false;
  const Cancel* cancel = nullptr;
};

// A 2xx body goes to the sink when there is one.
bool to_sink(Transfer* t) {
  if (!*t->sink) return false;
  // The status is known by now, as curl delivers the headers before the body. An error page such
  // as a 404 therefore ends up in Reply::body, not in the sink.
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (to_sink(t)) {
    // With a limit of 1000 and 900 bytes sunk, a piece of 400 is cut to 100, and the shorter take
    // then ends the transfer.
    const std::size_t take = std::min(len, t->limit - t->sunk);
    if (auto r = (*t->sink)(std::string_view(data, take)); !r) {
      t->sink_error = r.error();
      // Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR; sink_error
      // holds the real cause for Do.
      return 0;
    }
    t->sunk += take;
    if (take < len) {
      t->truncated = true;
      return 0;
    }
    return len;
  }
  // A body of exactly limit bytes is not truncated: only a piece larger than the room left sets
  // the flag.
  const std::size_t room = t->limit - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

// Keeps the phrase of the last status line (a redirect has several).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->reason.clear();
    // In "HTTP/1.1 404 Not Found" the phrase starts after the second space. A status line without
    // one leaves reason empty, not with the phrase of an earlier reply.
    const auto code = line.find(' ');
    const auto phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (phrase != std::string_view::npos) {
      std::string_view rest = line.substr(phrase + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      t->reason = rest;
    }
  }
  return size * n;
}

// Called at least about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->stop.stop_requested()) {
    t->stopped = true;
    // A value other than 0 makes curl abort the transfer; stopped tells Do that the abort was a
    // stop request.
    return 1;
  }
  return 0;
}

// Opens the socket of every connection, after asking admit about its address.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  if (auto r = (*t->admit)(platform::address_text(&a->addr)); !r) {
    // Curl may try several addresses of one host, so the first refusal is the one kept.
    if (!t->admit_error) t->admit_error = r.error();
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(platform::open_socket(a->family, a->socktype, a->protocol));
}

// Each TLS connection trusts the system's roots as well where OpenSSL does
// not read them itself (Windows).
CURLcode on_tls_context(CURL*, void* ssl_ctx, void*) {
  platform::add_system_roots(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The time the exchange may take: its own time-out, cut to the deadline.
std::chrono::milliseconds allowed(const Request& req, const Cancel& cancel) {
  if (cancel.deadline == SteadyTime::max()) return req.timeout;
  // The cast drops fractions, so less than a millisecond left becomes 0, and a deadline already
  // past gives a negative value. Do refuses both.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cancel.deadline -
                                                                    std::chrono::steady_clock::now());
  return std::min(req.timeout, left);
}

std::string_view kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return kTimedOut;
    case CURLE_COULDNT_CONNECT: return kCannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM: return kTLS;
    default: return {};
  }
}

}  // namespace

Result<Reply> Do(const Request& req, const Cancel& cancel) {
  if (cancel.stop.stop_requested()) return fail("the server is stopping", std::string(kStopped));
  const auto timeout = allowed(req, cancel);
  // This must come before the option is set: curl takes a time-out of 0 as no limit at all.
  if (timeout.count() <= 0) return fail("no time left for the request", std::string(kTimedOut));

  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not start an HTTP request");
  CURL* c = easy.get();

  // All headers are checked before the list is built, so a refusal here has no list to free. A
  // line break inside a value would start a new header line.
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return failf("header {} cannot be sent: it holds a line break", quote(name));
  }
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at the end of the statement.
  for (const auto& [name, value] : req.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // Without this curl waits for "100 Continue" before sending a larger body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  std::unique_ptr<curl_slist, ListDeleter> pinned;
  // Each append returns the head of the list, so ownership is handed over and taken back on every
  // turn. Like the headers, this list must live until the transfer is over, as curl keeps only the
  // pointer.
  for (const auto& entry : req.pinned) pinned.reset(curl_slist_append(pinned.release(), entry.c_str()));

  Transfer t{.easy = c, .sink = &req.sink, .admit = &req.admit, .limit = req.body_limit, .cancel = &cancel};
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // several threads are at work.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Curl calls the progress function only with this switched off; without it a stop request would
  // go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  if (req.admit) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (req.method == "POST") {
    // Curl does not copy the body but reads it from req during the transfer. The explicit size
    // lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    // Replaces only the method's name; a body, if there is one, is still sent the way a POST sends
    // it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  // The callbacks' own errors come first, because rc would only say that writing or connecting
  // failed. A refused address counts only if the exchange failed: curl may have reached the host
  // at another address that was admitted.
  if (t.sink_error) return std::unexpected(*t.sink_error);
  if (t.admit_error && rc != CURLE_OK) return std::unexpected(*t.admit_error);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    if (t.stopped) return fail("the server is stopping", std::string(kStopped));
    std::string text = reason[0] ? std::string(reason) : std::string(curl_easy_strerror(rc));
    return fail(std::move(text), std::string(kind_of(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // The text belongs to the handle and is null when there is no redirect to report, so it is
  // copied into the Reply before the handle is freed.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  return Reply{static_cast<int>(status), std::move(t.reason), std::move(t.body), t.truncated,
               location ? std::string(location) : std::string()};
}

}  // namespace rilo::httpclient
