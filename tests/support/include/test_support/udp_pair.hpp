// Two UDP sockets on loopback, each connected to the other, for tests and benchmarks of the
// socket read path. Both are non-blocking; both close when the pair goes.
#pragma once

namespace ladderline::test_support {

class UdpPair {
 public:
  // Throws std::runtime_error when loopback UDP is not available.
  UdpPair();
  ~UdpPair();
  UdpPair(const UdpPair&) = delete;
  UdpPair& operator=(const UdpPair&) = delete;

  int receiver() const { return receiver_; }
  int sender() const { return sender_; }
  // From now on what the receiver sends is refused (an ICMP port-unreachable comes back).
  void close_sender();

 private:
  int receiver_ = -1;
  int sender_ = -1;
};

}  // namespace ladderline::test_support
