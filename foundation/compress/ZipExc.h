#pragma once

#include <stdexcept>

namespace Compress {

// Every failure of reading or writing an archive.
class ZipExc : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Compress
