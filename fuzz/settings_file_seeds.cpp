// Writes one seed file per settings file into the directory given as the only argument: the
// file as the program writes it, and the other shapes the reader accepts.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> seeds = {
      "{\n  \"remote\": \"wss://relay.example/api/ws/l2\",\n  \"api_key\": null,\n"
      "  \"protocol\": \"ws\",\n  \"quic_url\": \"quic://relay.example:4433\"\n}",
      R"({"quic_url":"q","protocol":"quic","api_key":"k\u00e9\ud83d\ude00\"\\","remote":""})",
      R"({"comment":{"a":[1,2.5e3,true,false,null]},"remote":null,"c":1,"c":2})",
      R"(["wss://r",null])",
      R"(["a","b","c","d"])",
      " \r\n\t{} ",
  };
  int n = 0;
  for (const std::string& seed : seeds) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
    std::ofstream(path, std::ios::binary) << seed;
  }
  return 0;
}
