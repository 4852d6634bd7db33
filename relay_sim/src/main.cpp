// ladderline-relay-sim: a local relay for the demo, the integration tests and trying the
// viewer without an account.
//
// Start-up contract: the first stdout line is "ws_port=PORT" (flushed) once the listening
// socket is bound, before any log line (with --quic-port, "quic_port=PORT" is the second);
// a start-up error exits with status 1, a command-line error with status 2.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "attacks.hpp"
#include "ladderline/log.hpp"
#include "quic_link.hpp"
#include "ws_server.hpp"

namespace {

namespace sim = ladderline::relay_sim;

spdlog::logger& logger() {
  return ladderline::log::logger("relay_sim");
}

// Ends on the heading of the attack list because footer() appends the entries directly after it,
// so new help text belongs above that last line. Being a raw string, the quotes and backslashes of
// the JSON examples print exactly as typed.
constexpr const char* kFooter = R"(Modes:
  market (default)  every symbol a client subscribes to gets a synthetic market: a snapshot
                    and contract_info right after {"action":"subscribe","symbol":"SYM"}, then
                    depth, trade, rt_volume and now and then depth_status messages at --rate;
                    a luld band after {"action":"subscribe_luld","symbol":"SYM"}, sent
                    again every 40 messages and when the price drifts 2 %; a
                    {"type":"Ping"} text every --ping-every-ms (the log tells whether the
                    {"action":"pong"} came back). Each connection has its own markets and seq.
  --script FILE     each connection plays FILE instead, one JSON object per line:
                      a data message, e.g. {"type":"trade","symbol":"AAPL","time":"09:30:00",
                      "price":10.5,"size":100}: sent as MessagePack in a binary frame with
                      "seq" added first unless given (later ones count on from it); integers
                      stay integers, numbers with a fraction become float64; {"$bin":"HEX"},
                      {"$f32":N} and {"$raw":"HEX"} give bin, float32 and verbatim bytes;
                      or an action (the line's first key):
                      {"sleep_ms":N}  {"hex":"HEX"} (binary frame)  {"raw":"HEX"} (bytes below
                      the framing)  {"text":"..."}  {"ping":"payload"}
                      {"close":CODE,"reason":"..."} ({"close":null}: no status code)
                      {"drop":true} (TCP closed without close frame)
                      {"expect":"exact text" or {"key":value,...},"timeout_ms":N} (the
                      client's next text frame; a failure closes with code 4000).
                    Blank lines and lines starting with # are skipped. After the last line the
                    connection stays open.
  --flood N         after the client's subscribe, N depth messages as fast as possible (seq 1
                    to N), many frames per socket write; then idle.
  --attack NAME     a hostile relay (list below): the first connection that subscribes gets
                    the attack, then, if still open, the calm phase; every later connection
                    (the client reconnecting) gets the calm phase at once. The calm phase: a
                    snapshot of five rows a side around --attack-marker-price, then every 250
                    ms a trade at that price (size counting up from 1) and an update of bid
                    position 0. Data seq counts up by one throughout. Logged: "attack NAME on
                    SYM", "attack NAME done in N ms", "calm: a trade at PRICE every 250 ms".
Handshake: the path must be /api/ws/l2 (else HTTP 404); with --api-key the query must hold
api_key=KEY (else HTTP 401).
QUIC (--quic-port, needs --tls-cert and --tls-key): the client's first control line must be
{"action":"auth","api_key":KEY} (checked against --api-key when given), answered with
{"status":"ok"} or a refusal {"status":"error","message":"..."} that has no "ok" in it;
a script answers the auth line itself (e.g. {"expect":{"action":"auth"}} then
{"text":"{\"status\":\"ok\"}"}). Data messages and "hex" go as datagrams (a too-large message
as a length-prefixed stream), "raw" opens a unidirectional stream with exactly those bytes
(write the 4-byte length yourself, right or wrong), "text" writes a line on the control
stream, "close" closes with that application code. With --quic-stream-flood N, right after the
subscribe line (before the mode's own answer) N unidirectional streams, each with one
length-prefixed depth message (seq 1 to N), opened as many at once as the client allows and
each batch written newest stream first; then depth seq N+1 as a datagram.
Faults (WebSocket and QUIC alike):
  --api-key KEY         WebSocket: a handshake whose query lacks api_key=KEY gets HTTP 401.
                        QUIC: an auth line with another key gets {"status":"error","message":
                        "invalid api key"}; the connection then waits for the client to close.
  --skip-seq-every N    market mode: one seq number left out every N data messages.
  --garbage-every N     market mode: an undecodable data message after every N (a binary
                        frame; on QUIC a datagram).
  --close-after-ms N    market mode: the connection is closed N ms after it opened (on QUIC,
                        after the auth reply) with a close frame with code 1001; on QUIC with a
                        CONNECTION_CLOSE with application error code 1001.
  --silent-after-ms N   market and scripted mode: N ms after the client's first subscribe
                        (the text frame; on QUIC the control line) the relay goes silent on
                        that connection without closing it, as a hung relay would: no data,
                        no Ping text, no ping or pong frame, no close: the client's frames are
                        read unanswered and unrecorded. On QUIC no packet at all, not even ACKs
                        or PINGs, and the client's packets are ignored. The connection stays
                        open until the client goes (QUIC: until it has sent nothing for 30 s)
                        or the process ends; every new connection gets data again, then the
                        same silence.
  --hang-connect        accepted connections never get an answer: the TCP connection is held
                        without reading the upgrade request (no TLS handshake, no HTTP 101);
                        on QUIC the Initial is read and dropped (no handshake packet). The
                        sockets close when the process ends (past 256 held, the oldest).
Record lines (--record): {"conn":N,"kind":K,...} with K one of open, text ("payload"), binary,
ping, pong ("payload_hex"), close ("code", null without status, and "reason"), end ("reason").
Attacks (--attack NAME):)";

// The footer with the attacks listed, their texts wrapped like the rest of it.
std::string footer() {
  // Help texts start at column 20, after the attack's name, and lines are filled up to 92
  // characters.
  constexpr std::size_t kIndent = 20;
  constexpr std::size_t kWidth = 92;
  std::string text = kFooter;
  for (const auto& info : sim::attack_table()) {
    // Two spaces plus the name padded to 18 make the 20 columns of the indent: a nine-letter name
    // is followed by nine spaces. Padding doesn't cut, so a longer name pushes its help text to
    // the right.
    std::string line = fmt::format("  {:<{}}", info.name, kIndent - 2);
    std::string_view rest = info.help;
    while (!rest.empty()) {
      std::size_t take = rest.size();
      if (line.size() + take > kWidth) {
        // Looks backwards for the last space that still fits. With a 20-character line the search
        // starts at position 72; a space found right there gives a line of exactly 92, since the
        // space itself isn't printed.
        take = rest.rfind(' ', kWidth - line.size());
        // Without a usable space the next word is longer than the room left. It is kept whole and
        // overruns the width, up to the following space or the end of the text, so each round
        // takes something and the loop ends.
        if (take == std::string_view::npos || take == 0) take = rest.find(' ');
        if (take == std::string_view::npos) take = rest.size();
      }
      text += "\n" + line + std::string(rest.substr(0, take));
      // Drops the space the line was broken at as well. The last piece has no space after it, and
      // the min keeps remove_prefix within the text there.
      rest.remove_prefix(std::min(rest.size(), take + 1));
      // From the second line on, blanks stand where the name was.
      line.assign(kIndent, ' ');
    }
  }
  return text;
}

// Upper bound of the millisecond options: a day is far beyond any test, and keeps the timer
// arithmetic clear of overflow.
constexpr std::uint64_t kMaxDelayMs = 86'400'000;

// Values as the command line gives them, before main converts them and hands them to the servers
// and the driver options. Times stay plain millisecond counts here and become durations in main.
// The initializers are the defaults of options that aren't given, and --help prints many of them
// from here.
struct Settings {
  sim::WsServerOptions ws;
  // An int until the 0 to 65535 check has passed, after which main narrows it to 16 bits without
  // loss.
  int ws_port = 8765;
  // Empty means no QUIC at all, which 0 can't express because it asks for a free port.
  std::optional<int> quic_port;
  std::string api_key;
  // Empty means a random seed, so that 0 remains a seed one can ask for.
  std::optional<std::uint64_t> seed;
  double rate = 20.0;
  std::uint64_t ping_every_ms = 5000;
  std::string script;
  std::string record;
  std::uint64_t skip_seq_every = 0;
  std::uint64_t garbage_every = 0;
  std::uint64_t close_after_ms = 0;
  std::uint64_t silent_after_ms = 0;
  std::uint64_t flood = 0;
  bool hang_connect = false;
  std::uint32_t quic_stream_flood = 0;
  std::string attack;
  sim::AttackOptions attack_options;
  // Kept outside attack_options because it is parsed as a number and AttackOptions takes a
  // duration; main joins the two.
  std::uint64_t attack_tick_for_ms = 20'000;
};

// Binds each option to a field of `s` by reference, so `s` must outlive the parsing and nothing
// may be read from it before that. capture_default_str takes the field's value at the time of the
// call, so the fields must already hold their defaults here.
void declare(CLI::App& app, Settings& s) {
  app.add_option("--ws-port", s.ws_port, "WebSocket port; 0 picks a free one (printed first)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  auto* quic_port =
      app.add_option(
             "--quic-port", s.quic_port,
             "Also serve QUIC (UDP, ALPN tidewell-l2) on this port, with the certificate of "
             "--tls-cert/--tls-key; 0 picks a free one (printed second)")
          ->check(CLI::Range(0, 65535));
  app.add_option("--bind", s.ws.bind, "Address to listen on")->capture_default_str();
  app.add_option("--api-key", s.api_key,
                 "Refuse clients without KEY: HTTP 401 on WebSocket, an error auth reply on "
                 "QUIC (see Faults)")
      ->type_name("KEY");
  app.add_option("--tls-cert", s.ws.tls_cert, "PEM certificate chain: serve wss (with --tls-key)")
      ->type_name("FILE");
  app.add_option("--tls-key", s.ws.tls_key, "PEM private key of --tls-cert")->type_name("FILE");
  app.add_option("--seed", s.seed, "Seed of the synthetic market (default: random, logged)");
  // The lower limit rules out a rate of zero: the slowest, 0.1, is one message every ten seconds.
  app.add_option("--rate", s.rate, "Market data messages per second per connection")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 1000000.0));
  app.add_option("--ping-every-ms", s.ping_every_ms,
                 "Interval of the {\"type\":\"Ping\"} text in market mode; 0: none")
      ->capture_default_str();
  auto* script = app.add_option("--script", s.script, "Play this script on every connection")
                     ->type_name("FILE");
  app.add_option("--record", s.record, "Write what clients send to FILE, one JSON line per frame")
      ->type_name("FILE");
  app.add_option("--skip-seq-every", s.skip_seq_every,
                 "Market mode: leave out one seq number every N messages; 0: never")
      ->type_name("N");
  app.add_option("--garbage-every", s.garbage_every,
                 "Market mode: send an undecodable data message after every N messages; 0: never")
      ->type_name("N");
  app.add_option("--close-after-ms", s.close_after_ms,
                 "Market mode: close each connection (code 1001) N ms after it opened; 0: never")
      ->type_name("N");
  auto* silent =
      app.add_option("--silent-after-ms", s.silent_after_ms,
                     "Go silent on each connection, without closing it, N ms after its subscribe; "
                     "0: never")
          ->type_name("N")
          ->check(CLI::Range(std::uint64_t{0}, kMaxDelayMs));
  auto* stream_flood =
      app.add_option("--quic-stream-flood", s.quic_stream_flood,
                     "QUIC, any mode but --script: N server streams after the subscribe line "
                     "(see QUIC)")
          ->type_name("N")
          ->check(CLI::Range(std::uint32_t{0}, std::uint32_t{1'000'000}));
  app.add_flag("--hang-connect", s.hang_connect,
               "Accept connections and never answer their handshake");
  auto* flood = app.add_option("--flood", s.flood,
                               "Send N depth messages as fast as possible after the subscribe")
                    ->type_name("N");
  // The accepted names come from the same table the footer lists, so help and check can't drift
  // apart. main dereferences the result of attack_named without testing it and depends on this
  // check having refused unknown names.
  std::vector<std::string> names;
  for (const auto& info : sim::attack_table()) names.emplace_back(info.name);
  auto* attack = app.add_option("--attack", s.attack, "Attack the client (see Attacks below)")
                     ->type_name("NAME")
                     ->check(CLI::IsMember(names));
  // The attack's numeric options are written straight into the struct that main later copies into
  // the driver options, so their defaults are those of AttackOptions itself.
  auto& a = s.attack_options;
  app.add_option("--attack-trades", a.trades, "trade-flood: trade messages")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--attack-inserts", a.inserts, "book-blowup: inserts at distinct positions")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{2'000'000'000}));
  app.add_option("--attack-tick-for-ms", s.attack_tick_for_ms,
                 "book-blowup: small updates every 100 ms for this long after the inserts")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{0}, kMaxDelayMs));
  // The upper bounds keep a typo from allocating more than the machine has.
  app.add_option("--attack-text-bytes", a.text_bytes, "huge-text: bytes of each text")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 30));
  app.add_option("--attack-texts", a.texts, "huge-text: how many texts")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--attack-snapshot-bytes", a.snapshot_bytes, "huge-snapshot: bytes, about")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
  app.add_option("--attack-marker-price", a.marker_price,
                 "Price of the calm phase's trades, the sign that the client recovered")
      ->type_name("PRICE")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 1e6));
  // Script, flood and attack each choose what a connection does, so at most one may be given. An
  // exclusion works in both directions and looks at whether an option was given, not at its value:
  // --flood 0 with --script is refused too. --silent-after-ms is excluded with flood and attack
  // but not with --script, as it also applies to scripted connections.
  script->excludes(flood);
  silent->excludes(flood);
  attack->excludes(script)->excludes(flood)->excludes(silent);
  // Stream flooding needs --quic-port on the command line, and combines with the market, --flood
  // and --attack.
  stream_flood->needs(quic_port)->excludes(script);
}

}  // namespace

// Parses the command line, fills the state the servers share, loads the script and opens the
// record file, and only then opens ports. Everything that can fail is done before the event loop
// starts, so the connections' work never sees half-filled options.
int main(int argc, char** argv) {
  Settings settings;
  {
    // The parser lives only in this block. It holds references into `settings`, which is declared
    // outside so that the values remain once the parser is gone.
    CLI::App app(
        "Local relay for Ladderline: WebSocket on /api/ws/l2, synthetic market, "
        "scripted, flood and attack modes, fault injection",
        "ladderline-relay-sim");
    app.footer(footer());
    app.get_formatter()->column_width(30);
    declare(app, settings);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // Help arrives as an exception that is itself a ParseError, so this handler has to come
      // first; otherwise --help would print to stderr and exit with 2.
      std::cout << app.help();
      return 0;
    } catch (const CLI::ParseError& e) {
      // A failed conversion may have left garbage in a bound field: nothing of it is used.
      std::cerr << "ladderline-relay-sim: " << e.what() << "\n";
      return 2;
    }
  }

  settings.ws.port = static_cast<std::uint16_t>(settings.ws_port);
  settings.ws.hang_connect = settings.hang_connect;
  (void)ladderline::log::install();

  // One object for both servers: WebSocket and QUIC connections get the same key, driver options
  // and recorder. `driver` below is a reference into it, so the assignments reach the servers
  // without another copy.
  auto shared = std::make_shared<sim::ServerShared>();
  shared->api_key = settings.api_key;
  auto& driver = shared->driver;
  // The chosen seed is logged once the server is listening, so a run with a random one can be
  // repeated by passing that number to --seed.
  driver.seed = settings.seed.value_or(std::random_device{}());
  driver.rate = settings.rate;
  // A zero survives the conversion and keeps its meaning of "none"; the same holds for the two
  // delays below.
  driver.ping_every = std::chrono::milliseconds(settings.ping_every_ms);
  driver.skip_seq_every = settings.skip_seq_every;
  driver.garbage_every = settings.garbage_every;
  driver.close_after = std::chrono::milliseconds(settings.close_after_ms);
  driver.silent_after = std::chrono::milliseconds(settings.silent_after_ms);
  driver.flood = settings.flood;
  // Without --attack the optional stays empty, so options such as --attack-trades have no effect
  // on their own.
  if (!settings.attack.empty()) {
    driver.attack = settings.attack_options;
    // attack_options carries the numbers only; which attack to run and how long to tick are filled
    // in after the copy.
    driver.attack->attack = *sim::attack_named(settings.attack);
    driver.attack->tick_for = std::chrono::milliseconds(settings.attack_tick_for_ms);
  }
  if (!settings.script.empty()) {
    // Loaded before any port is opened, so a bad script ends the process with status 1 and no port
    // line on stdout.
    auto script = sim::load_script(settings.script);
    if (!script) {
      logger().error("{}", script.error());
      return 1;
    }
    // Loaded once and shared as const: connections play the same script, and none may change it
    // for the others.
    driver.script = std::make_shared<const sim::Script>(std::move(*script));
  }
  if (!settings.record.empty()) {
    auto recorder = sim::Recorder::open(settings.record);
    if (!recorder) {
      logger().error("{}", recorder.error());
      return 1;
    }
    shared->recorder = std::move(*recorder);
  }

  // One thread runs this context, as the hint of 1 tells Asio. Handlers of both servers therefore
  // take turns, and one that blocks holds up every connection.
  boost::asio::io_context ioc(1);
  // No handler runs before ioc.run() below, so the start-up lines are out before the first client
  // is dealt with.
  auto port = sim::start_ws_server(ioc, settings.ws, shared);
  if (!port) {
    logger().error("{}", port.error());
    return 1;
  }
  // Prints the port returned, not the one asked for: with --ws-port 0 only the former is a port a
  // client can connect to. endl matters because stdout to a pipe is buffered, and a test waiting
  // for this line would otherwise hang.
  std::cout << "ws_port=" << *port << std::endl;
  if (settings.quic_port) {
    // Filled by position, so the order must match the fields of QuicServerOptions. Address,
    // certificate and key are those of the WebSocket server, and --hang-connect applies to both.
    sim::QuicServerOptions quic{settings.ws.bind, static_cast<std::uint16_t>(*settings.quic_port),
                                settings.ws.tls_cert, settings.ws.tls_key, settings.hang_connect};
    quic.stream_flood = settings.quic_stream_flood;
    auto quic_port = sim::start_quic_server(ioc, quic, shared);
    if (!quic_port) {
      logger().error("{}", quic_port.error());
      // By now the ws_port line is out, so whoever starts the program with --quic-port must expect
      // the output to end after one line, with status 1.
      return 1;
    }
    std::cout << "quic_port=" << *quic_port << std::endl;
    logger().info("listening on quic://{}:{}", settings.ws.bind, *quic_port);
  }
  // The certificate alone decides between ws and wss here. The mode is named by the first that is
  // set of script, attack and flood, with the market as what remains: at the default rate the line
  // ends in "market at 20 messages/s".
  logger().info("listening on {}://{}:{}{} (seed {}, {})",
                settings.ws.tls_cert.empty() ? "ws" : "wss", settings.ws.bind, *port, sim::kWsPath,
                driver.seed,
                driver.script   ? "scripted"
                : driver.attack ? fmt::format("attack {}", sim::attack_name(driver.attack->attack))
                : driver.flood > 0 ? fmt::format("flood of {}", driver.flood)
                                   : fmt::format("market at {} messages/s", driver.rate));

  // SIGINT and SIGTERM are caught from here on; during start-up they still end the process in the
  // default way.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    // An error means the wait was cancelled and no signal came.
    if (ec) return;
    logger().info("signal {}: stopping", signal);
    // Makes run() return without finishing pending work, so open connections aren't closed
    // politely first.
    ioc.stop();
  });
  // The pending signal wait counts as work, so this doesn't return while there are no clients; a
  // signal is what ends it, and the exit status is then 0.
  ioc.run();
  return 0;
}
