/*
 * Reads many UDP datagrams with one `recvmmsg` call into fixed slots that are reused by the next
 * call. The constructor wires each header to its slot once; `receive` resets what the kernel
 * overwrites, then notes the segment size of coalesced datagrams. The accessors read the last
 * batch, so an index must be below the count it returned.
 */
#include "ladderline/udp_batch.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace ladderline::udp_batch {

namespace {

// Room for the one control message asked for (UDP_GRO's segment size, an int).
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(int));

}  // namespace

struct Reader::Slots {
  // Allocated without initialisation: the kernel writes what it fills, nothing else is touched.
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kSlots * kSlotBytes]};
  std::array<mmsghdr, kSlots> headers{};
  std::array<iovec, kSlots> iovecs{};
  // The CMSG macros read these bytes as a `cmsghdr`, hence the alignment.
  struct alignas(cmsghdr) Control {
    std::array<unsigned char, kControlBytes> bytes;
  };
  std::array<Control, kSlots> control{};
  std::array<std::size_t, kSlots> segments{};
};

Reader::Reader(int fd, Gro gro) : fd_(fd), slots_(std::make_unique<Slots>()) {
  if (gro == Gro::Try) {
    const int on = 1;
    // A refusal is no error: `gro_` stays false and no control buffer is offered.
    gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  auto& s = *slots_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    s.iovecs[i].iov_base = s.data.get() + i * kSlotBytes;
    s.iovecs[i].iov_len = kSlotBytes;
    auto& header = s.headers[i].msg_hdr;
    header.msg_iov = &s.iovecs[i];
    header.msg_iovlen = 1;
  }
}

Reader::~Reader() = default;

std::expected<std::size_t, std::error_code> Reader::receive() {
  auto& s = *slots_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    // The kernel writes back both lengths and the flags: each call starts afresh.
    auto& header = s.headers[i].msg_hdr;
    header.msg_control = gro_ ? s.control[i].bytes.data() : nullptr;
    header.msg_controllen = gro_ ? kControlBytes : 0;
    header.msg_flags = 0;
  }
  int n = 0;
  do {
    // Does not block: with nothing queued the call fails with EAGAIN, which the caller gets as an
    // error.
    n = ::recvmmsg(fd_, s.headers.data(), static_cast<unsigned>(kSlots), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const auto filled = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < filled; ++i) {
    // 0 means the kernel reported no segment size. With a size of 1200, a slot of 3000 bytes holds
    // datagrams of 1200, 1200 and 600.
    s.segments[i] = 0;
    if (!gro_) continue;
    auto& header = s.headers[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) s.segments[i] = static_cast<std::size_t>(size);
      }
    }
  }
  return filled;
}

Datagram Reader::datagram(std::size_t i) const {
  return {slots_->data.get() + i * kSlotBytes, slots_->headers[i].msg_len};
}

std::size_t Reader::segment(std::size_t i) const {
  return slots_->segments[i];
}

// True when the datagram was longer than `kSlotBytes`; the rest of it is lost.
bool Reader::truncated(std::size_t i) const {
  return (slots_->headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

}  // namespace ladderline::udp_batch
