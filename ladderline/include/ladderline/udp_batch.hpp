// Reading many UDP datagrams per system call: `recvmmsg` into a set of buffers and, where the
// kernel offers it, UDP GRO (a train of same-sized datagrams from one sender arrives as one
// buffer plus the segment size, and is split here again).
//
// At a million messages a second a QUIC client takes some 80,000 packets a second. Read one
// `recv` each, a packet cost ~1.8 µs of CPU here; through this reader ~0.7 µs (the bare drains
// in bench/quic_bench.cpp). Linux only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace ladderline::udp_batch {

using Datagram = std::span<const std::uint8_t>;

// The datagrams of one received buffer: each `segment` bytes long but the last, which may be
// shorter. `segment` 0 (the kernel coalesced nothing) makes the whole buffer one datagram, an
// empty one included.
template <typename Deliver>
void for_each_segment(Datagram buffer, std::size_t segment, Deliver&& deliver) {
  if (segment == 0 || segment >= buffer.size()) {
    deliver(buffer);
    return;
  }
  for (std::size_t at = 0; at < buffer.size(); at += segment)
    deliver(buffer.subspan(at, std::min(segment, buffer.size() - at)));
}

// One socket's batch reader. The socket stays the caller's and must be non-blocking; the
// reader must not outlive it. Not thread-safe: one reader per socket, on one strand.
class Reader {
 public:
  // Buffers handed to one `recvmmsg`.
  static constexpr std::size_t kSlots = 32;
  // A slot holds the largest IPv4 UDP payload or GRO train, so nothing is ever cut. The memory
  // is reserved, not touched: a slot costs only the pages its datagrams fill.
  static constexpr std::size_t kSlotBytes = 65'536;

  enum class Gro { Try, Off };
  // With `Gro::Try` it asks for UDP_GRO; a kernel that refuses (ENOPROTOOPT and the like)
  // leaves the reader on plain datagrams.
  explicit Reader(int fd, Gro gro = Gro::Try);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool gro() const { return gro_; }

  // One `recvmmsg`: every datagram it brought goes to `deliver(Datagram)` in arrival order, a
  // GRO train as its segments. Returns how many buffers the kernel filled, or the error (EAGAIN
  // once the socket is empty). An error that follows some datagrams comes on the next call, so
  // what arrived before it is always delivered first.
  template <typename Deliver>
  std::expected<std::size_t, std::error_code> read_batch(Deliver&& deliver) {
    auto filled = receive();
    if (!filled) return filled;
    for (std::size_t i = 0; i < *filled; ++i) {
      if (truncated(i)) continue;  // cannot happen with full-size slots; never half a packet
      for_each_segment(datagram(i), segment(i), deliver);
    }
    return filled;
  }

 private:
  struct Slots;
  std::expected<std::size_t, std::error_code> receive();
  Datagram datagram(std::size_t i) const;
  std::size_t segment(std::size_t i) const;
  bool truncated(std::size_t i) const;

  int fd_;
  bool gro_ = false;
  std::unique_ptr<Slots> slots_;
};

// How one drain of a socket ended.
struct Drained {
  std::size_t calls = 0;  // read_batch calls made, errors included
  bool emptied = false;   // the socket said EAGAIN: wait for readability before the next drain
  std::error_code error;  // what ended it early; never EAGAIN, EINTR or ECONNREFUSED
};

// Calls `read_batch()` (returning `std::expected<std::size_t, std::error_code>`) until the
// socket is empty, an error ends it, or `max_calls` have been made, so that one busy socket
// cannot hold its thread for ever. ECONNREFUSED is the ICMP echo of an earlier send to a peer
// that was not listening: it says nothing about what is queued, so the drain goes on.
template <typename ReadBatch>
Drained drain(ReadBatch&& read_batch, std::size_t max_calls) {
  Drained out;
  while (out.calls < max_calls) {
    ++out.calls;
    const auto got = read_batch();
    if (got) continue;
    const auto error = got.error();
    if (error == std::errc::resource_unavailable_try_again ||
        error == std::errc::operation_would_block) {
      out.emptied = true;
      break;
    }
    if (error == std::errc::interrupted || error == std::errc::connection_refused) continue;
    out.error = error;
    break;
  }
  return out;
}

}  // namespace ladderline::udp_batch
