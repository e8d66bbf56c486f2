// How many chunk PUTs to keep in flight when the upload leaves it to the
// library: start with two (four over a long round trip), double while the
// confirmed throughput still grows and the round trip says the link is not
// yet full (up to the most allowed), and step back to the best count once
// more stops helping. One setting so serves a LAN (where two suffice) and a
// long link (where a round trip holds several chunks).
#pragma once

#include <cstdint>

namespace chunkup {

class InFlightTuner {
 public:
  static constexpr uint32_t kFirstLimit = 2;
  // From a round trip this long on, the first limit is four: every
  // measuring window spent below the count a long link needs leaves it
  // partly idle, and two more chunks in flight cost only their buffers.
  // Four fill 200 Mbit/s at 100 ms one way; two fill 3 Gbit/s below 10 ms.
  static constexpr uint32_t kLongRoundTripMs = 10;
  static constexpr uint32_t kFirstLimitLongRoundTrip = 4;
  // More in flight must raise the throughput by this share to stay. Low,
  // because too few leave the link idle for good while too many only hold
  // more chunks in memory.
  static constexpr double kWorthwhileGain = 0.02;
  // A measurement spans at least this long, and two confirmations per PUT
  // in flight, so a burst of confirmations or one late answer on a busy
  // machine is not taken for a rate.
  static constexpr uint64_t kShortestWindowMs = 300;
  // Confirmations this close belong to one moment.
  static constexpr uint64_t kSameMomentMs = 1;

  // `roundTripMs`: one round trip to the service, 0 when unknown. Known,
  // it settles on the first count that keeps the link busy at the rate
  // measured, rather than doubling once more to find no gain: a window
  // measured while the new PUTs open their connections comes out lumpy,
  // and can pass for a gain that takes the count, and memory, up for nothing.
  // That count holds only while the PUTs finish one after another. PUTs
  // that share a link fairly and start together also finish together, and
  // then all wait for their answers at once while the link idles; such a
  // window (a gap between confirmations longer than a chunk's share of it
  // plus half a round trip) doubles on while that helps.
  // `firstLimit`, when not 0, replaces the first count the round trip gives.
  InFlightTuner(uint32_t most, uint64_t startMs, uint32_t roundTripMs = 0, uint32_t firstLimit = 0);

  uint32_t Limit() const { return m_limit; }
  bool Settled() const { return m_settled; }
  // A chunk of `bytes` was confirmed at `nowMs`. Answers the limit from now on.
  uint32_t OnConfirmed(uint64_t bytes, uint64_t nowMs);

 private:
  void Change(uint32_t limit);
  void Decide();  // on the window that has just closed

  const uint32_t m_most;
  const uint32_t m_roundTripMs;
  uint32_t m_limit;
  bool m_settled = false;
  // Confirmations still to pass over before the window opens: the chunks
  // that were in flight when the limit changed started under the old one.
  uint32_t m_warmUp = 0;
  uint64_t m_windowStartMs;
  uint64_t m_windowBytes = 0;
  uint32_t m_windowChunks = 0;
  uint64_t m_lastConfirmedMs = 0;  // in this window; the window's start before its first
  uint64_t m_longestGapMs = 0;     // between two confirmations of this window
  double m_bestRate = 0;  // bytes per ms
  uint32_t m_bestLimit;
};

}  // namespace chunkup
