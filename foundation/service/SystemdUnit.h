#pragma once
// The systemd unit of a service. The install command writes it and the Debian package ships it
// (generated at build time), so both come from here.

#include <filesystem>
#include <string>

// "Corvane Zuzi" -> "corvane-zuzi.service"
std::string systemdUnitName(const std::string& serviceName);

// A notify-type unit that runs `program` under `account` (empty: root), confined to what the
// service needs, and starts at boot once the network is up.
std::string systemdUnitText(const std::string& description, const std::filesystem::path& program,
                            const std::string& account);
