#pragma once
// Hashes a PUT body's pieces on a thread of its own, so that the connection's strand only
// receives and writes. The receiver takes an empty piece, fills and stores it, and hands it over;
// the hasher gives it back once hashed. A fixed number of pieces bounds the queue (and the
// memory): a receiver that runs ahead waits for a piece to come back.

#include "Crypto.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace refsrv {

class PieceHasher {
public:
    // Goes on from `sha1` with pieces of `pieceSize` bytes, at most `pieces` of them in flight.
    PieceHasher(crypto::Sha1 sha1, size_t pieceSize, size_t pieces);
    ~PieceHasher();
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    struct Piece {
        std::unique_ptr<char[]> data;
        size_t size = 0; // the bytes to hash
    };
    // An empty piece to fill; waits while every piece is queued for hashing.
    Piece take();
    // Queues the first `piece.size` bytes of a piece for hashing, in the order handed over.
    void hash(Piece piece);
    // Waits until everything handed over is hashed and returns the digest.
    crypto::Sha1 finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_queued; // to hash, in order
    std::vector<Piece> m_free;  // hashed, ready to be filled again
    bool m_ending = false;
    crypto::Sha1 m_sha1;  // the hasher thread's until it ends
    std::thread m_thread; // last: started once everything it uses is there
};

} // namespace refsrv
