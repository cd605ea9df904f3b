// Prints the SHA-1 of a file as sha1sum does; the counterpart of `openssl dgst -sha1` in sha1-file.sh.
#include "foundation/encrypt/Sha1.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: sha1file FILE\n";
        return 2;
    }
    try {
        const std::filesystem::path path(argv[1]);
        std::cout << Encrypt::sha1(path).strValue() << "  " << argv[1] << '\n';
    } catch (const std::exception& e) {
        std::cerr << "sha1file: " << argv[1] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
