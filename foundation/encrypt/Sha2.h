#pragma once

#include <string>
#include <string_view>

namespace Encrypt {

// SHA-2 digests of a text's bytes, as lower-case hexadecimal (56, 64, 96 and 128 characters).
std::string sha224(std::string_view text);
std::string sha256(std::string_view text);
std::string sha384(std::string_view text);
std::string sha512(std::string_view text);

} // namespace Encrypt
