// Build step of the package: writes the table of the configuration's keys, as the settings
// themselves define them, for the manual page of the configuration file.
#include "common/settings/SettingsSchema.h"

#include <fstream>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: write_settings_reference TABLE-FILE\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << SettingsSchema::referenceTable();
    out.close();
    if (!out) {
        std::cerr << "write_settings_reference: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
