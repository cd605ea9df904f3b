#include "PieceHasher.h"

namespace refsrv {

PieceHasher::PieceHasher(crypto::Sha1 sha1, size_t pieceSize, size_t pieces) : m_sha1(std::move(sha1))
{
    for (size_t i = 0; i < pieces; ++i)
        m_free.push_back(Piece{std::unique_ptr<char[]>(new char[pieceSize]), 0});
    m_thread = std::thread([this] { run(); });
}

PieceHasher::~PieceHasher()
{
    if (m_thread.joinable())
        finish();
}

PieceHasher::Piece PieceHasher::take()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_free.empty(); });
    Piece piece = std::move(m_free.back());
    m_free.pop_back();
    return piece;
}

void PieceHasher::hash(Piece piece)
{
    {
        std::lock_guard lock(m_mutex);
        m_queued.push_back(std::move(piece));
    }
    m_changed.notify_all();
}

crypto::Sha1 PieceHasher::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
    return std::move(m_sha1);
}

void PieceHasher::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_ending || !m_queued.empty(); });
        if (m_queued.empty())
            return; // ending, and all hashed
        Piece piece = std::move(m_queued.front());
        m_queued.pop_front();
        lock.unlock();
        m_sha1.update(piece.data.get(), piece.size);
        lock.lock();
        m_free.push_back(std::move(piece));
        m_changed.notify_all();
    }
}

} // namespace refsrv
