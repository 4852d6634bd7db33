/*
 * Builds a throwaway certificate authority and two server certificates by running the openssl
 * command line tool in a temporary directory. The first call to test_certificates() does the work,
 * and later calls return the same paths. The authority has to come first, because signing each
 * server certificate reads ca.pem and ca.key.
 */
#include "test_support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "test_support/scoped_env.hpp"

namespace ladderline::test_support {
namespace {

// Runs `openssl args` in `dir`; its output goes to openssl.log there and into the error.
void openssl(const std::filesystem::path& dir, std::string_view args) {
  const std::string command =
      "cd '" + dir.string() + "' && openssl " + std::string(args) + " >openssl.log 2>&1";
  if (std::system(command.c_str()) == 0) return;
  std::ostringstream log;
  log << std::ifstream(dir / "openssl.log").rdbuf();
  throw std::runtime_error("openssl " + std::string(args) + " failed: " + log.str());
}

// The name is both the common name and the file stem, while names uses openssl's subjectAltName
// syntax, such as DNS:localhost,IP:127.0.0.1.
void make_server(const TempDir& dir, const std::string& name, const std::string& names) {
  dir.write(name + ".ext", "subjectAltName=" + names + "\n");
  openssl(dir.path(), "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                          name + " -keyout " + name + ".key -out " + name + ".csr");
  openssl(dir.path(), "x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
                          "-days 2 -extfile " + name + ".ext -out " + name + ".pem");
}

}  // namespace

const TestCertificates& test_certificates() {
  // The directory (and the keys in it) is removed when the process ends.
  static const TempDir dir("ladderline-test-ca");
  // If a command throws, certs stays uninitialized and the next call runs the whole sequence again
  // in the same directory.
  static const TestCertificates certs = [] {
    openssl(dir.path(),
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=ladderline-test-ca -keyout ca.key -out ca.pem");
    make_server(dir, "good", "DNS:localhost,IP:127.0.0.1");
    make_server(dir, "wrong", "DNS:wrong.example");
    const auto at = [](const char* name) { return (dir.path() / name).string(); };
    return TestCertificates{dir.path(),     at("ca.pem"),    at("good.pem"),
                            at("good.key"), at("wrong.pem"), at("wrong.key")};
  }();
  return certs;
}

std::vector<std::string> sim_quic_args() {
  const auto& certs = test_certificates();
  return {"--quic-port", "0", "--tls-cert", certs.good_cert, "--tls-key", certs.good_key};
}

}  // namespace ladderline::test_support
