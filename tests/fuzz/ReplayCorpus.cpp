// Feeds every file of the given corpus folders to the fuzz entry functions, so the test suite runs
// the seeds (and every crash reproducer kept beside them) with the ordinary compiler.
// Usage: ipc_fuzz_replay stub_request=DIR proxy_response=DIR
#include "tests/fuzz/FuzzTargets.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string target = arg.substr(0, eq);
        auto* entry = target == "stub_request"     ? &ipcfuzz::stubRequests
                      : target == "proxy_response" ? &ipcfuzz::proxyResponse
                                                   : nullptr;
        if (entry == nullptr || eq == std::string::npos) {
            std::cerr << "unknown target in " << arg << "\n";
            return 2;
        }
        for (const auto& file : std::filesystem::directory_iterator(arg.substr(eq + 1))) {
            std::ifstream in(file.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    std::cout << "replayed " << inputs << " inputs\n";
    return inputs > 0 ? 0 : 1;
}
