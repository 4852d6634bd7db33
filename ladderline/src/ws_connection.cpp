/*
 * Opens a client WebSocket connection and moves frames over it, with or without TLS.
 * open_connection takes the parsed URL through name lookup, TCP connect, optional TLS handshake
 * and HTTP upgrade, and hands the socket and any early frame bytes to a Connection. Its reader
 * then alternates between next_message, which parses buffered bytes, and read_more, which refills
 * the buffer. Ordinary failures come back as values, but a cancelled lookup, connect, handshake or
 * read is thrown as an exception. Two helpers mask API keys in URLs and in free text.
 */
#include "ws_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "ladderline/ws_client.hpp"

namespace ladderline::ws_client {

namespace {

constexpr std::string_view kKeyParam = "api_key=";
constexpr std::string_view kMasked = "***";

}  // namespace

// The key is appended to the URL unescaped, so it may itself hold '&' or '#': everything
// after "api_key=" is hidden, which also hides any parameter that follows it.
std::string redact_url(std::string_view url) {
  const auto at = url.find(kKeyParam);
  if (at == std::string_view::npos) return std::string(url);
  // Copies up to and including "api_key=", so "/x?api_key=abc&n=1" becomes "/x?api_key=***".
  std::string out(url.substr(0, at + kKeyParam.size()));
  out += kMasked;
  return out;
}

namespace detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, independent of the locale; other bytes pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be hex. "a%2Fb" becomes "a/b", while "%4" at the
    // end or "%zz" is copied as it stands. A '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. `what`
  // must not be empty: an empty string matches at each position and the loop would not end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Printable ASCII only: a relay's reason phrase must not bring control characters into a log.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes of 0x80 and above drop out whether char is signed or not: as negative values they fail
    // the first test, as large ones the second.
    if (c >= 0x20 && c < 0x7F) out.push_back(c);
  }
  return out;
}

// An interrupted attempt or read must reach `Doorbell::until_rung` as an exception.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Runs `op` until `deadline`; empty when the deadline came first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, SteadyClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto expiry = timer.async_wait(as_tuple(use_awaitable));
  // as_tuple turns errors into ordinary results, so whichever side finishes first wins, even if it
  // failed. A read that ends with an error therefore comes back as its tuple, and an empty result
  // means only that the deadline passed.
  auto race = std::move(op) || std::move(expiry);
  auto result = co_await std::move(race);
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The HTTP upgrade: returns the bytes that came behind the 101 response (the first frames).
template <typename Stream>
asio::awaitable<std::expected<std::string, std::string>> upgrade(Stream& stream, const WsUrl& url) {
  std::array<std::uint8_t, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    co_return std::unexpected(std::string("no random bytes for the handshake key"));
  }
  const std::string key = ws_frame::make_handshake_key(nonce);

  // 11 stands for HTTP/1.1, the version in which the Upgrade mechanism is available.
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  auto [write_ec, written] = co_await http::async_write(stream, request, as_tuple(use_awaitable));
  throw_if_aborted(write_ec);
  if (write_ec) {
    co_return std::unexpected(fmt::format("handshake request failed: {}", write_ec.message()));
  }

  // The read may fetch more than the response. What the parser does not use stays in this buffer
  // and is returned at the end.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Bounds the memory a refusing server can make us use for its response body.
  parser.body_limit(64 * 1024);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  throw_if_aborted(read_ec);
  if (read_ec) {
    co_return std::unexpected(fmt::format("no handshake response: {}", read_ec.message()));
  }
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    co_return std::unexpected(fmt::format("handshake refused: HTTP {} {}", response.result_int(),
                                          printable(response.reason())));
  }
  // Connection is a list, so "keep-alive, Upgrade" passes as well; both comparisons ignore case.
  if (!beast::iequals(response[http::field::upgrade], "websocket") ||
      !http::token_list(response[http::field::connection]).exists("upgrade")) {
    co_return std::unexpected(
        std::string("handshake failed: the response is not a WebSocket upgrade"));
  }
  // The expected value is derived from the key sent above, so a canned or cached 101 response does
  // not match.
  if (response[http::field::sec_websocket_accept] != ws_frame::expected_accept(key)) {
    co_return std::unexpected(std::string("handshake failed: wrong Sec-WebSocket-Accept"));
  }
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  for (const char c : url) {
    // A space or line break would otherwise end up inside the request line or the Host header. The
    // cast lets bytes of 0x80 and above through, which would compare as negative where char is
    // signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return std::unexpected(std::string("the URL contains spaces or control characters"));
    }
  }
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) {
    return std::unexpected(std::string("the URL has no ws:// or wss:// scheme"));
  }
  WsUrl out;
  const std::string scheme = ascii_lower(url.substr(0, separator));
  if (scheme == "ws") {
    out.tls = false;
  } else if (scheme == "wss") {
    out.tls = true;
  } else {
    return std::unexpected(std::string("unsupported URL scheme (ws or wss expected)"));
  }
  const std::string_view default_port = out.tls ? "443" : "80";

  const std::string_view rest = url.substr(separator + 3);
  // The authority ends at the first '/', '?' or '#', so "h:81?a=1" splits into "h:81" and "?a=1".
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("user information in the URL is not supported"));
  }

  std::string_view host;
  std::string_view after_host;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("unterminated IPv6 address in the URL"));
    }
    // The host is kept without its brackets, as the resolver and the certificate check need it;
    // host_header puts them back.
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    bracketed = true;
  } else {
    // Without brackets the first colon ends the host, so a bare IPv6 address leaves further colons
    // in the port and is rejected there.
    const auto colon = std::min(authority.find(':'), authority.size());
    host = authority.substr(0, colon);
    after_host = authority.substr(colon);
  }
  if (host.empty()) return std::unexpected(std::string("the URL has no host"));
  boost::system::error_code address_ec;
  const auto address = asio::ip::make_address(std::string(host), address_ec);
  if (bracketed && (address_ec || !address.is_v6())) {
    return std::unexpected(std::string("invalid IPv6 address in the URL"));
  }
  out.host = host;
  // True for IPv4 and IPv6 literals. It decides later whether the certificate is matched against
  // an address or a name.
  out.host_is_ip = !address_ec;

  std::string_view port = default_port;
  if (!after_host.empty()) {
    unsigned value = 0;
    const std::string_view digits = after_host.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole rest: "80x" stops early, ":" has no digits, and 0 and 70000
    // are out of range.
    if (after_host[0] != ':' || digits.empty() || ec != std::errc{} ||
        end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return std::unexpected(std::string("invalid port in the URL"));
    }
    port = digits;
  }
  out.port = port;

  const std::string_view target = tail.substr(0, std::min(tail.find('#'), tail.size()));
  // The fragment stays on the client. An empty target becomes "/", and "?a=1" becomes "/?a=1".
  out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  out.host_header = bracketed ? fmt::format("[{}]", host) : std::string(host);
  // The default port is left out of the Host header: 443 with wss adds nothing, 8443 adds ":8443".
  // The texts are compared, not the numbers.
  if (port != default_port) out.host_header += fmt::format(":{}", port);
  return out;
}

// Masks the API key of `url` wherever it appears in `text`, for instance in an error message that
// quotes it without the parameter name.
std::string scrub_key(std::string text, std::string_view url) {
  std::vector<std::string> secrets;
  for (auto at = url.find(kKeyParam); at != std::string_view::npos;
       at = url.find(kKeyParam, at + 1)) {
    const std::string_view to_end = url.substr(at + kKeyParam.size());
    const std::string_view to_separator = to_end.substr(0, to_end.find_first_of("&#"));
    // The key may contain separators or be quoted in decoded form, so up to four spellings are
    // collected. For "a%2Fb&n=1" these are the whole value, "a/b&n=1", "a%2Fb" and "a/b".
    for (const auto value : {to_end, to_separator}) {
      secrets.emplace_back(value);
      secrets.push_back(percent_decode(value));
    }
  }
  // Longest first: masking "a%2Fb" before "a%2Fb&n=1" would break up the longer match and leave
  // "&n=1" in the text.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // An empty value would match everywhere and keep replace_all from ending.
    if (!secret.empty()) replace_all(text, secret, kMasked);
  }
  // A URL inside the text may carry a key of its own.
  for (auto at = text.find(kKeyParam); at != std::string::npos; at = text.find(kKeyParam, at + 1)) {
    const auto value = at + kKeyParam.size();
    const auto end = std::min(text.find_first_of(" \t\r\n\"'()<>", value), text.size());
    // The value runs to the next blank, quote, bracket or the end of the text. One that is already
    // masked is left alone; an empty one gets the mask too.
    if (text.compare(value, end - value, kMasked) != 0) text.replace(value, end - value, kMasked);
  }
  return text;
}

ws_frame::MaskKey random_mask() {
  ws_frame::MaskKey key{};
  // RAND_bytes fails only when the CSPRNG cannot be seeded; a zero key still frames correctly.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) key = {};
  return key;
}

// --- Connection ---

template <typename Stream>
Connection<Stream>::Connection(Stream stream, std::shared_ptr<asio::ssl::context> tls,
                               std::string_view first_bytes)
    : tls_(std::move(tls)),
      stream_(std::move(stream)),
      buffer_(std::max(kReadBufferSize, first_bytes.size())) {
  // The buffer is at least as large as first_bytes, so the copy fits. Frames that arrived together
  // with the upgrade response become pending and are parsed before the first read; otherwise they
  // would be lost.
  std::memcpy(buffer_.data(), first_bytes.data(), first_bytes.size());
  pending_ = std::string_view(buffer_.data(), first_bytes.size());
}

template <typename Stream>
std::expected<std::optional<ws_frame::Message>, ws_frame::ProtocolError>
Connection<Stream>::next_message() {
  // An empty optional means that no message is ready yet, as opposed to the error, which reports a
  // protocol violation.
  if (pending_.empty()) return std::optional<ws_frame::Message>{};
  auto step = parser_.parse(pending_);
  if (!step) return std::unexpected(std::move(step.error()));
  // pending_ is a view into buffer_, so consuming bytes only moves its start. What remains is
  // parsed by the next call.
  pending_.remove_prefix(step->consumed);
  return std::move(step->message);
}

template <typename Stream>
asio::awaitable<boost::system::error_code> Connection<Stream>::read_more() {
  // Reads into the start of buffer_, over anything pending_ still shows. Call it only after
  // next_message has used up the pending bytes.
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), as_tuple(use_awaitable));
  throw_if_aborted(ec);
  pending_ = std::string_view(buffer_.data(), ec ? 0 : n);
  co_return ec;
}

template <typename Stream>
asio::awaitable<std::expected<void, std::string>> Connection<Stream>::write(
    const std::string& frame) {
  // Only a view of `frame` is taken, so the caller's string has to live until this coroutine
  // finishes; send() and close() keep theirs in a local.
  auto op = asio::async_write(stream_, asio::buffer(frame), as_tuple(use_awaitable));
  const auto done = co_await within(std::move(op), SteadyClock::now() + kWriteTimeLimit);
  if (!done) {
    // Part of the frame may already be on the wire, and another frame after it would be unreadable
    // for the relay. A timed-out or failed write therefore ends the connection.
    drop();
    co_return std::unexpected(fmt::format("write timed out after {} s", kWriteTimeLimit.count()));
  }
  const auto& [ec, written] = *done;
  if (ec) {
    drop();
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

template <typename Stream>
asio::awaitable<std::expected<void, std::string>> Connection<Stream>::send(
    ws_frame::Opcode opcode, std::string_view payload) {
  auto frame = ws_frame::encode_client_frame(opcode, payload, random_mask());
  // An encoding error is returned before anything is written, so the connection stays usable.
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await write(*frame);
}

template <typename Stream>
asio::awaitable<void> Connection<Stream>::close(std::optional<std::uint16_t> code) {
  std::string frame;
  if (code) {
    // A code the codec refuses to send (it validated the relay's) falls back to none.
    frame = ws_frame::encode_client_close(*code, {}, random_mask())
                .value_or(ws_frame::encode_client_close(random_mask()));
  } else {
    frame = ws_frame::encode_client_close(random_mask());
  }
  const auto sent = co_await write(frame);
  // write() has already dropped the connection in this case.
  if (!sent) co_return;
  // Plain TCP closes its sending half, telling the relay that nothing follows the close frame,
  // while reading stays possible. A TLS stream skips this step.
  if constexpr (std::is_same_v<Stream, TcpStream>) {
    boost::system::error_code ignored;
    stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // Closing with unread bytes would reset the connection, and a reset can discard our close
  // frame at the relay before it reads it: drain until the relay closes.
  const auto deadline = SteadyClock::now() + kCloseLinger;
  for (;;) {
    auto op = stream_.async_read_some(asio::buffer(buffer_), as_tuple(use_awaitable));
    // All reads share one deadline, so a relay that keeps sending cannot prolong the close. The
    // loop ends at the deadline or on a read error, which includes the relay's own end of stream.
    const auto read = co_await within(std::move(op), deadline);
    if (!read || std::get<0>(*read)) break;
  }
  // Draining overwrote buffer_, so the old view no longer shows valid frames.
  pending_ = {};
  drop();
}

template <typename Stream>
void Connection<Stream>::drop() {
  boost::system::error_code ignored;
  // Closes the TCP socket directly, without a TLS shutdown exchange. Errors are ignored because
  // the connection is given up either way.
  stream_.lowest_layer().close(ignored);
}

// The member templates are defined in this source file, so both stream types are instantiated here
// for other translation units to link against.
template class Connection<TcpStream>;
template class Connection<TlsStream>;

// --- Opening ---

asio::awaitable<std::expected<AnyConnection, std::string>> open_connection(WsUrl url) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, as_tuple(use_awaitable));
  // Cancellation leaves as an exception, so it is not mistaken for an ordinary failure with a
  // message.
  throw_if_aborted(resolve_ec);
  if (resolve_ec) {
    co_return std::unexpected(fmt::format("cannot resolve {}: {}", url.host, resolve_ec.message()));
  }
  TcpStream socket(executor);
  // Tries the resolved endpoints one after another until one accepts.
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, endpoints, as_tuple(use_awaitable));
  throw_if_aborted(connect_ec);
  if (connect_ec) {
    co_return std::unexpected(
        fmt::format("TCP connect to {}:{} failed: {}", url.host, url.port, connect_ec.message()));
  }
  boost::system::error_code ignored;
  // Sends small frames at once instead of collecting them. A failure here costs only latency, so
  // it is ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  if (!url.tls) {
    auto first = co_await upgrade(socket, url);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // *first is copied into the connection's own buffer, so the local string may go away
    // afterwards.
    auto connection = std::make_unique<Connection<TcpStream>>(std::move(socket), nullptr, *first);
    co_return AnyConnection(std::move(connection));
  }

  // A context per attempt: the trusted roots (and SSL_CERT_FILE) are read as they are now.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code tls_ec;
  tls->set_default_verify_paths(tls_ec);
  if (tls_ec) {
    co_return std::unexpected(
        fmt::format("cannot load the trusted certificates: {}", tls_ec.message()));
  }
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_verify_mode(asio::ssl::verify_peer);
  TlsStream stream(std::move(socket), *tls);
  SSL* ssl = stream.native_handle();
  // Has to be set before the handshake, which checks the certificate against it. An IP literal is
  // matched against the certificate's addresses and sends no server name, because SNI carries only
  // DNS names. A name is both sent as SNI and matched.
  const bool named = url.host_is_ip
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                               SSL_set1_host(ssl, url.host.c_str()) == 1;
  if (!named) co_return std::unexpected(fmt::format("cannot verify the host name {}", url.host));
  auto [handshake_ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  throw_if_aborted(handshake_ec);
  if (handshake_ec) {
    std::string text = handshake_ec.message();
    const long verify = SSL_get_verify_result(ssl);
    // The handshake error alone says little about a rejected certificate; the verify result adds
    // the reason, such as an expired one.
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return std::unexpected(fmt::format("TLS handshake failed: {}", text));
  }
  auto first = co_await upgrade(stream, url);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto connection =
      std::make_unique<Connection<TlsStream>>(std::move(stream), std::move(tls), *first);
  co_return AnyConnection(std::move(connection));
}

}  // namespace detail
}  // namespace ladderline::ws_client
