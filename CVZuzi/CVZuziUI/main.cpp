#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"

#include <wx/cmdline.h>

#include <iostream>
#include <string_view>

wxIMPLEMENT_APP_NO_MAIN(CVZuziUIApp);

// The help and the version need no display: they are answered before the toolkit starts, which
// fails where there is none.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::cout << "CVZuziUI " << CVZ_VERSION_TEXT << "\n";
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            wxCmdLineParser parser(argc, argv);
            CVZuziUIApp::describeCommandLine(parser);
            std::cout << parser.GetUsageString().utf8_string();
            return 0;
        }
    }
    return wxEntry(argc, argv);
}
