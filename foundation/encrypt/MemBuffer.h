#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

// An owned byte array and its size. The integer parameter only tells uses apart
// (0: base64 and zip data, 1: RSA results); every instance behaves alike.
template <int Kind> class MemBuffer {
public:
    MemBuffer() = default;
    // The bytes start out zero.
    explicit MemBuffer(std::uint64_t size)
        : m_data(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), m_size(size), m_capacity(size)
    {
    }
    MemBuffer(const void* bytes, std::uint64_t size) : MemBuffer(allocate(size), size)
    {
        if (size)
            std::memcpy(m_data.get(), bytes, size);
    }
    // For producers that overwrite the bytes themselves: skips zeroing the array.
    static MemBuffer forOverwrite(std::uint64_t size) { return MemBuffer(allocate(size), size); }

    MemBuffer(const MemBuffer& other) : MemBuffer(other.data(), other.size()) {}
    MemBuffer& operator=(const MemBuffer& other)
    {
        if (this != &other)
            *this = MemBuffer(other);
        return *this;
    }
    MemBuffer(MemBuffer&& other) noexcept
        : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    MemBuffer& operator=(MemBuffer&& other) noexcept
    {
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        return *this;
    }

    std::uint8_t* data() { return m_data.get(); }
    const std::uint8_t* data() const { return m_data.get(); }
    std::uint64_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string_view view() const
    {
        return {reinterpret_cast<const char*>(m_data.get()), static_cast<std::size_t>(m_size)};
    }

    // Growing beyond the array allocates a new one and copies the old bytes (the added ones are
    // zero); shrinking only cuts the size, so a producer can size for the worst case and then cut.
    void resize(std::uint64_t size)
    {
        if (size > m_capacity) {
            auto grown = std::make_unique<std::uint8_t[]>(size);
            if (m_size)
                std::memcpy(grown.get(), m_data.get(), m_size);
            m_data = std::move(grown);
            m_capacity = size;
        } else if (size > m_size) {
            std::memset(m_data.get() + m_size, 0, size - m_size);
        }
        m_size = size;
    }

private:
    MemBuffer(std::unique_ptr<std::uint8_t[]> data, std::uint64_t size)
        : m_data(std::move(data)), m_size(size), m_capacity(size)
    {
    }
    static std::unique_ptr<std::uint8_t[]> allocate(std::uint64_t size)
    {
        return size ? std::make_unique_for_overwrite<std::uint8_t[]>(size) : nullptr;
    }

    std::unique_ptr<std::uint8_t[]> m_data;
    std::uint64_t m_size = 0;
    std::uint64_t m_capacity = 0;
};
