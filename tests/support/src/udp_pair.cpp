/*
 * Binds two loopback sockets first and only then connects each to the other's address, since
 * neither port is known before its bind.
 */
#include "test_support/udp_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ladderline::test_support {

namespace {

int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("no UDP socket");
  // The port stays 0, so the kernel picks a free one; connect_to reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind UDP on loopback");
  }
  return fd;
}

bool connect_to(int fd, int peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  return ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
}

}  // namespace

UdpPair::UdpPair() : receiver_(bound_socket()) {
  // A constructor that throws gets no destructor call, so open descriptors are closed by hand here
  // and below.
  try {
    sender_ = bound_socket();
  } catch (...) {
    ::close(receiver_);
    throw;
  }
  if (!connect_to(sender_, receiver_) || !connect_to(receiver_, sender_)) {
    ::close(sender_);
    ::close(receiver_);
    throw std::runtime_error("cannot connect UDP on loopback");
  }
}

UdpPair::~UdpPair() {
  close_sender();
  ::close(receiver_);
}

void UdpPair::close_sender() {
  if (sender_ >= 0) ::close(sender_);
  // The -1 keeps the destructor's later call from closing a descriptor number that may since have
  // been reused.
  sender_ = -1;
}

}  // namespace ladderline::test_support
