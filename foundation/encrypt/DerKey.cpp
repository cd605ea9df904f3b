#include "foundation/encrypt/DerKey.h"

namespace Encrypt::detail {

namespace {

constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_BIT_STRING = 0x03;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;

// Walks the elements of one DER level. Any fault (wrong tag, indefinite or oversized length,
// content running past its enclosing element) makes next() answer nothing.
class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::optional<std::span<const std::uint8_t>> next(std::uint8_t tag)
    {
        if (m_bytes.size() < 2 || m_bytes[0] != tag)
            return std::nullopt;
        std::size_t pos = 1;
        std::uint64_t length = m_bytes[pos++];
        if (length & 0x80) {
            // Long form: 1 to 4 length bytes follow; 0x80 alone would be the indefinite form,
            // which DER does not allow.
            const std::size_t count = length & 0x7f;
            if (count == 0 || count > 4 || m_bytes.size() - pos < count)
                return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = length << 8 | m_bytes[pos++];
        }
        if (length > m_bytes.size() - pos)
            return std::nullopt;
        const auto content = m_bytes.subspan(pos, static_cast<std::size_t>(length));
        m_bytes = m_bytes.subspan(pos + static_cast<std::size_t>(length));
        return content;
    }

    // Reads an INTEGER into the key's numbers.
    bool integer(DerRsaKey& key)
    {
        const auto content = next(TAG_INTEGER);
        if (!content || content->empty())
            return false;
        key.numbers.push_back(*content);
        return true;
    }

private:
    std::span<const std::uint8_t> m_bytes;
};

// Whether the sequence begins with a version INTEGER that is not one of the key's numbers.
enum class Version { Leading, None };

// SEQUENCE { [version INTEGER] INTEGER * count ... }; what follows the integers is ignored.
std::optional<DerRsaKey> readIntegers(std::span<const std::uint8_t> der, int count, Version version)
{
    DerReader outer(der);
    const auto sequence = outer.next(TAG_SEQUENCE);
    if (!sequence)
        return std::nullopt;
    DerReader fields(*sequence);
    if (version == Version::Leading && !fields.next(TAG_INTEGER))
        return std::nullopt;
    DerRsaKey key;
    for (int i = 0; i < count; ++i)
        if (!fields.integer(key))
            return std::nullopt;
    return key;
}

} // namespace

std::optional<DerRsaKey> readPkcs8PrivateKey(std::span<const std::uint8_t> der)
{
    DerReader outer(der);
    const auto info = outer.next(TAG_SEQUENCE);
    if (!info)
        return std::nullopt;
    DerReader fields(*info);
    if (!fields.next(TAG_INTEGER) || !fields.next(TAG_SEQUENCE))
        return std::nullopt;
    const auto privateKey = fields.next(TAG_OCTET_STRING);
    if (!privateKey)
        return std::nullopt;
    return readIntegers(*privateKey, 8, Version::Leading);
}

std::optional<DerRsaKey> readSubjectPublicKeyInfo(std::span<const std::uint8_t> der)
{
    DerReader outer(der);
    const auto info = outer.next(TAG_SEQUENCE);
    if (!info)
        return std::nullopt;
    DerReader fields(*info);
    if (!fields.next(TAG_SEQUENCE))
        return std::nullopt;
    const auto bits = fields.next(TAG_BIT_STRING);
    if (!bits || bits->empty())
        return std::nullopt;
    // The first content byte counts the unused bits of the last byte.
    return readIntegers(bits->subspan(1), 2, Version::None);
}

} // namespace Encrypt::detail
