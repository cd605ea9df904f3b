// Zips the regular files directly inside a folder into a new archive, as the upload service
// zips an item: zip_folder LEVEL ARCHIVE FOLDER
#include "foundation/compress/Zip.h"
#include "foundation/compress/ZipExc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: zip_folder LEVEL ARCHIVE FOLDER\n");
        return 2;
    }
    try {
        Compress::Zip zip(argv[2], std::atoi(argv[1]));
        zip.addListedFiles(argv[3], listItem(argv[3], ListDepth::TopLevel), "");
        zip.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zip_folder: %s\n", e.what());
        return 1;
    }
    return 0;
}
