// Buffers for streamed bodies' pieces, kept for the next bodies once handed
// over: a fresh one costs a page fault for every 4 KiB it fills, more than
// copying the bytes into it. Only buffers that bodies held at once (within
// the memory budget) are kept, up to a fixed amount.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace chunkup::service::http {

class PiecePool {
 public:
  PiecePool(size_t pieceSize, size_t keepBytes) : m_pieceSize(pieceSize), m_keep(keepBytes / pieceSize) {}
  // An empty piece with room for pieceSize bytes.
  std::string Take() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_free.empty()) {
        std::string piece = std::move(m_free.back());
        m_free.pop_back();
        return piece;
      }
    }
    std::string piece;
    piece.reserve(m_pieceSize);
    return piece;
  }
  void Give(std::string&& piece) {
    if (piece.capacity() < m_pieceSize) return;
    piece.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_free.size() < m_keep) m_free.push_back(std::move(piece));
  }

 private:
  const size_t m_pieceSize, m_keep;
  std::mutex m_lock;
  std::vector<std::string> m_free;
};

}  // namespace chunkup::service::http
