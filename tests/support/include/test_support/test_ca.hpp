// A test certificate authority and two server certificates signed by it, made with the openssl
// command at run time (no private key is committed): "good" names localhost and 127.0.0.1,
// "wrong" names wrong.example only. Made once per process, on first use, in a scratch
// directory that leaves with the process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ladderline::test_support {

struct TestCertificates {
  std::filesystem::path dir;          // the scratch directory holding every file below
  std::string ca;                     // the CA's certificate (PEM): a trust store
  std::string good_cert, good_key;    // localhost and 127.0.0.1
  std::string wrong_cert, wrong_key;  // wrong.example only
};

// Throws std::runtime_error, with openssl's own output, when the files cannot be made.
const TestCertificates& test_certificates();

// The simulator's arguments for serving QUIC on a free loopback port with the "good"
// certificate (which also makes its WebSocket side TLS).
std::vector<std::string> sim_quic_args();

}  // namespace ladderline::test_support
