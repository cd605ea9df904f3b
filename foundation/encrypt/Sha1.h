#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Encrypt {

// SHA-1 digest of texts and files, with hexadecimal and decimal text forms.
class sha1 {
public:
    static constexpr std::size_t SHA1HASHSIZE = 20;
    enum ReportType { REPORT_HEX = 0, REPORT_DEC3 = 1, REPORT_DEC = 2 };

    sha1();
    // Adds the text and finalises, unless more text is to follow.
    explicit sha1(std::string_view text, bool more = false);
    // The digest of the file's content. Only a real path is taken here, so a text never ends up
    // being read as a file name.
    template <class P>
    requires std::same_as<P, std::filesystem::path>
    explicit sha1(const P& path) : sha1()
    {
        addFileData(path);
        finalize();
    }

    void addData(std::string_view text) { addData(text.data(), text.size()); }
    void addData(const void* bytes, std::size_t length);
    // Throws the stream's failure when the file cannot be opened or read.
    void addFileData(const std::filesystem::path& path);
    // Computes the digest. Calling it again keeps the digest; data added after it starts a new one.
    void finalize();
    void reset();

    // The SHA1HASHSIZE digest bytes, valid after finalize().
    const std::uint8_t* rawValue() const { return m_digest; }
    std::string strValue(ReportType type = REPORT_HEX) const;

private:
    void restart();

    std::uint8_t m_block[64];
    std::uint32_t m_h[5];
    std::uint32_t m_bitsLow;
    std::uint32_t m_bitsHigh;
    std::uint8_t m_digest[SHA1HASHSIZE];
    bool m_finalized;
};

} // namespace Encrypt
