/*
 * Sends HTTP/1.1 requests over a blocking socket and returns the replies as plain values. A
 * Connection resolves and connects in its constructor; send then does one write and one read per
 * call, sharing the socket and read buffer kept in Impl. raw skips HTTP parsing and reads until
 * the stream ends, so it comes last on a connection.
 */
#include "core/httpd/testing.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <zlib.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/httpd/internal.h"

namespace rilo::httpd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Reply::header(std::string_view name) const {
  // The first match wins, so a repeated header shows only its first value; an absent header and an
  // empty one both give an empty string.
  for (const auto& [k, v] : headers)
    if (internal::iequals(k, name)) return v;
  return {};
}

struct Connection::Impl {
  std::string address;
  // Declared before socket, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  // Kept between sends: a read may take in bytes beyond one response, and the next read starts
  // with them.
  beast::flat_buffer buffer;
};

Connection::Connection(const std::string& address, const std::string& source) : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  auto colon = address.rfind(':');
  tcp::resolver resolver(impl_->io);
  auto found = resolver.resolve(address.substr(0, colon), address.substr(colon + 1));
  if (source.empty()) {
    asio::connect(impl_->socket, found);
    return;
  }
  impl_->socket.open(tcp::v4());
  // Port 0 lets the system choose the local port. The socket was opened as IPv4, so source must be
  // an IPv4 address.
  impl_->socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  impl_->socket.connect(*found.begin());
}

Connection::~Connection() = default;

Reply Connection::send(const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // The address it connects to, as a browser would send it.
  req.set(http::field::host, impl_->address);
  for (const auto& [k, v] : headers) req.set(k, v);
  // An empty POST or PUT also goes through prepare_payload, which gives it a Content-Length of 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    // As the lanes and the console send theirs, unless the test says otherwise.
    if (!body.empty() && req.find(http::field::content_type) == req.end())
      req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  http::write(impl_->socket, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD reply may announce a Content-Length but carries no body; without skip the read would
  // wait for one.
  if (method == "HEAD") parser.skip(true);
  http::read(impl_->socket, impl_->buffer, parser);
  auto& res = parser.get();
  Reply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

std::string Connection::raw(const std::string& bytes) {
  asio::write(impl_->socket, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = impl_->socket.read_some(asio::buffer(buf), ec);
    // The peer's close arrives as an error code too, so this is the normal way out.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

int loopback_socket(int& port) {
  const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  // Zeroed, so the port is 0: bind picks a free one and getsockname reads it back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string gunzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // One pass yields at most 16384 bytes, so 40000 come out as 16384, 16384 and 7232. Truncated
  // input ends the loop with a code other than Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) throw std::runtime_error("not a whole gzip body");
  return out;
}

Reply fetch(const std::string& address, const std::string& method, const std::string& target,
            const Headers& headers, const std::string& body) {
  Connection c(address);
  return c.send(method, target, headers, body);
}

}  // namespace rilo::httpd::testing
