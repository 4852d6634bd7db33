// Test helper: a CA and two server certificates made with openssl at run time (no key is
// committed): "good" for localhost and 127.0.0.1, "wrong" for wrong.example only. Made once per
// process in a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>

namespace ladderline::testing {

// The strings are file paths, not PEM text, and stay usable until the directory is removed at
// process exit.
struct Certificates {
  std::filesystem::path dir;
  std::string ca;
  std::string good_cert, good_key;    // localhost and 127.0.0.1
  std::string wrong_cert, wrong_key;  // wrong.example only
};

// The command's output is discarded, so a failure shows only as false. The redirection is appended
// at the end and covers a single command, not a chain.
inline bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first call does the work and later calls return the same object. If generation throws, the
// static stays uninitialised and the next call tries again.
inline const Certificates& certificates() {
  static const Certificates certs = [] {
    Certificates c;
    // The process id keeps test programs running at the same time in separate directories.
    c.dir =
        std::filesystem::temp_directory_path() / ("quic_client_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    const auto at = [&](const char* name) { return (c.dir / name).string(); };
    c.ca = at("ca.pem");
    c.good_cert = at("good.pem");
    c.good_key = at("good.key");
    c.wrong_cert = at("wrong.pem");
    c.wrong_key = at("wrong.key");
    // This must come before the loop, which signs with the CA's certificate and key. The -nodes
    // option leaves the key unencrypted, so openssl asks for no passphrase.
    if (!run_quiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 2 -subj /CN=TestCA "
                   "-keyout " +
                   at("ca.key") + " -out " + c.ca)) {
      throw std::runtime_error("openssl could not make the test CA");
    }
    // The temporary stream closes at the end of the statement, so the text is on file before
    // openssl reads it. Both certificates share the subject CN=test; only these names tell them
    // apart.
    std::ofstream(at("good.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(at("wrong.ext")) << "subjectAltName=DNS:wrong.example\n";
    for (const auto& [cert, key, ext] : {std::tuple{c.good_cert, c.good_key, at("good.ext")},
                                         std::tuple{c.wrong_cert, c.wrong_key, at("wrong.ext")}}) {
      // Two steps for each certificate: create a key with a signing request, then have the CA sign
      // it. A failed first step skips the second.
      const auto csr = cert + ".csr";
      if (!run_quiet("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                     "/CN=test -keyout " +
                     key + " -out " + csr) ||
          !run_quiet("openssl x509 -req -in " + csr + " -CA " + c.ca + " -CAkey " + at("ca.key") +
                     " -CAcreateserial -days 2 -out " + cert + " -extfile " + ext)) {
        throw std::runtime_error("openssl could not make the test certificates");
      }
    }
    return c;
  }();
  // The keys leave with the process.
  static const struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      // The error_code overload reports failure without throwing, which inside a destructor would
      // end the process.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{certs.dir};
  return certs;
}

}  // namespace ladderline::testing
