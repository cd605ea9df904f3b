// refserver: the reference upload server of Corvane Zuzi, our test peer and local demo server.
//
//   refserver --data DIR --listen HOST:PORT [--port-file FILE] [--tls-cert PEM --tls-key PEM]
//             [--threads N] [--max-upload BYTES] [--verbose]
//   refserver --data DIR --init-account [--account-id ID] [--node-id N] [--key-id K] [--key-form pem|der]
//
// Serving prints the port (the chosen one for port 0) alone on a line on standard output and,
// with --port-file, writes it there too (written whole, then renamed into place). --init-account
// prints the settings the service needs, ready to merge into its config.json.

#include "Control.h"
#include "Server.h"
#include "Store.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Prints to whichever stream it is given: standard output for --help, standard error before a
// failing exit.
void usage(std::ostream& out)
{
    out << "usage: refserver --data DIR --listen HOST:PORT [--port-file FILE] [--tls-cert PEM --tls-key PEM]\n"
           "                 [--threads N] [--max-upload BYTES] [--verbose]\n"
           "       refserver --data DIR --init-account [--account-id ID] [--node-id N] [--key-id K] [--key-form "
           "pem|der]\n";
}

// Accepts only 1 to 18 ASCII digits, with no sign or spaces, so the largest value,
// 999,999,999,999,999,999, stays below the int64_t maximum and the loop cannot overflow. For
// example, "007" gives 7, while "" and "-1" give nothing.
std::optional<int64_t> number(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Returns 2 on a bad option, before any account is made. Options left out keep the defaults that
// Store::NewAccount holds. The key is filled by createAccount, and the JSON is printed with sorted
// keys and an indent of 4.
int initAccount(refsrv::Store& store, const std::map<std::string, std::string>& opts)
{
    refsrv::Store::NewAccount request;
    if (opts.count("--account-id"))
        request.id = opts.at("--account-id");
    // Each flag is paired with the field it sets, so both numbers share one parse. Zero is refused
    // along with text that is not a number.
    for (auto [flag, field] : {std::pair{"--node-id", &request.node}, std::pair{"--key-id", &request.keyId}}) {
        if (!opts.count(flag))
            continue;
        auto n = number(opts.at(flag));
        if (!n || *n <= 0) {
            std::cerr << "refserver: " << flag << " must be a positive number\n";
            return 2;
        }
        *field = *n;
    }
    std::string form = opts.count("--key-form") ? opts.at("--key-form") : "pem";
    if (form != "pem" && form != "der") {
        std::cerr << "refserver: --key-form is pem or der\n";
        return 2;
    }
    refsrv::crypto::Pkey key;
    refsrv::Account a = store.createAccount(request, key);
    // pem prints the public key as PKCS#1 PEM, and der prints it as base64 SPKI.
    std::string publicKey =
        form == "pem" ? refsrv::crypto::publicPkcs1Pem(key.get()) : refsrv::crypto::publicSpkiBase64(key.get());
    refsrv::Json out =
        refsrv::jsonOwn(json_pack("{s:s, s:I, s:I, s:s}", "AccountId", a.id.c_str(), "SpoolerId", json_int_t(a.node),
                                  "KeyId", json_int_t(a.keyId), "PublicKey", publicKey.c_str()));
    std::cout << refsrv::jsonText(out.get(), JSON_INDENT(4) | JSON_SORT_KEYS) << std::endl;
    return 0;
}

// Writes "port\n" to PATH.tmp and renames it onto PATH, so a reader of PATH finds either no file
// or the whole line. The inner block closes the stream before the rename. A failed flush or rename
// returns false and leaves the .tmp file in place.
bool writePortFile(const std::filesystem::path& path, unsigned short port)
{
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

} // namespace

// Options land in a map, so a repeated option keeps its last value. --init-account and --verbose
// take no value, and every other known option takes the next argument.
int main(int argc, char** argv)
{
    static const std::vector<std::string> valued = {"--data",    "--listen",  "--port-file",  "--tls-cert",
                                                    "--tls-key", "--threads", "--max-upload", "--account-id",
                                                    "--node-id", "--key-id",  "--key-form"};
    std::map<std::string, std::string> opts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if (arg == "--init-account" || arg == "--verbose") {
            opts[arg] = "";
            continue;
        }
        // The check i + 1 >= argc catches a valued option given last, with nothing after it. Such
        // an option and any unknown word exit with 2.
        if (std::find(valued.begin(), valued.end(), arg) == valued.end() || i + 1 >= argc) {
            std::cerr << "refserver: unknown or incomplete option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
        // The next argument is taken as the value even when it starts with "--".
        opts[arg] = argv[++i];
    }
    if (!opts.count("--data")) {
        usage(std::cerr);
        return 2;
    }
    try {
        // The store is opened before the mode is chosen, so both modes need --data. A failure to
        // open it reaches the handler below and exits with 1.
        refsrv::Store store(opts["--data"]);
        if (opts.count("--init-account"))
            return initAccount(store, opts);

        refsrv::ServerOptions so;
        // The default port 0 lets the system choose one, which listen() then reports.
        std::string listen = opts.count("--listen") ? opts["--listen"] : "127.0.0.1:0";
        // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and 8080.
        // A missing colon or "host:" with no digits fails the check below, and ":80" leaves the
        // host empty.
        size_t colon = listen.rfind(':');
        auto port = colon == std::string::npos ? std::nullopt : number(listen.substr(colon + 1));
        if (!port || *port > 65535) {
            std::cerr << "refserver: --listen wants HOST:PORT\n";
            return 2;
        }
        so.host = listen.substr(0, colon);
        // The size > 2 test leaves "[]" as it is rather than stripping it to an empty host.
        if (so.host.size() > 2 && so.host.front() == '[' && so.host.back() == ']')
            so.host = so.host.substr(1, so.host.size() - 2);
        so.port = static_cast<unsigned short>(*port);
        if (opts.count("--port-file"))
            so.portFile = opts["--port-file"];
        // Comparing the two counts refuses either option given without the other.
        if (opts.count("--tls-cert") != opts.count("--tls-key")) {
            std::cerr << "refserver: --tls-cert and --tls-key go together\n";
            return 2;
        }
        if (opts.count("--tls-cert")) {
            so.tlsCert = opts["--tls-cert"];
            so.tlsKey = opts["--tls-key"];
        }
        if (opts.count("--threads")) {
            auto n = number(opts["--threads"]);
            if (!n || *n < 1 || *n > 256) {
                std::cerr << "refserver: --threads wants 1 to 256\n";
                return 2;
            }
            so.threads = unsigned(*n);
        }
        if (opts.count("--max-upload")) {
            auto n = number(opts["--max-upload"]);
            // Any number of bytes is taken, 0 included.
            if (!n) {
                std::cerr << "refserver: --max-upload wants a number of bytes\n";
                return 2;
            }
            so.maxUploadBytes = uint64_t(*n);
        }
        // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of
        // ending the process.
        so.verbose = opts.count("--verbose") > 0;
        ::signal(SIGPIPE, SIG_IGN);

        refsrv::Control control;
        refsrv::Server server(so, store, control);
        // The port is printed only after listening, so port 0 has already been replaced by the
        // bound one. std::endl flushes it, so a parent reading the pipe sees it at once.
        unsigned short bound = server.listen();
        std::cout << bound << std::endl;
        // The port file is written after the socket is bound, so its presence means the port in it
        // is in use by this server.
        if (!so.portFile.empty() && !writePortFile(so.portFile, bound)) {
            std::cerr << "refserver: cannot write the port file " << so.portFile << "\n";
            return 1;
        }
        std::cerr << "refserver: serving " << (so.tlsCert.empty() ? "http" : "https") << " on " << so.host << ":"
                  << bound << ", data in " << opts["--data"] << "\n";
        // Blocks until the server stops.
        server.run();
        std::cerr << "refserver: stopped\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "refserver: " << e.what() << "\n";
        return 1;
    }
}
