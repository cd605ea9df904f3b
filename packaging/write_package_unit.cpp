// Build step of the package: writes the systemd unit it ships, the very text `CVZuziSvc I`
// writes on a machine where the program is installed, running as root.
#include "foundation/service/SystemdUnit.h"
#include "service/core/CVZuziSvc.h"

#include <fstream>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: write_package_unit UNIT-FILE INSTALLED-PROGRAM\n";
        return 2;
    }
    const std::filesystem::path unitFile = argv[1];
    const CVZuziSvc service(nullptr);
    const std::string unitName = systemdUnitName(service.svcName());
    if (unitFile.filename() != unitName) {
        std::cerr << "write_package_unit: the service's unit is " << unitName << ", not " << unitFile.filename()
                  << "\n";
        return 1;
    }
    std::ofstream out(unitFile, std::ios::trunc);
    out << systemdUnitText(service.svcDescription(), argv[2], "");
    out.close();
    if (!out) {
        std::cerr << "write_package_unit: cannot write " << unitFile << "\n";
        return 1;
    }
    return 0;
}
