#pragma once
// The device's package tools and the package format of a download address.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace updater::helpers {

struct PackageManager {
  std::string Name;                // looked up on the search path
  std::vector<std::string> Check;  // run without a shell; the tool counts when it exits with 0
  std::string Format;              // package format it installs
};

// apt, rpm, yum, dnf, zypper, pacman, brew, apk, in this order.
const std::vector<PackageManager>& PackageManagers();

// Tool name to package format for every tool of the table that is present and answers its
// version query. A tool that cannot be started is simply absent.
agent::runtime::Result<std::map<std::string, std::string>> DetectPackageManagers();

// The format to install with, whatever the order of detection: "deb" when dpkg works (the deb
// installer runs dpkg itself), else "rpm" when an rpm tool was found, else the format of the
// first detected tool by name, else "deb".
std::string ChoosePackageFormat(const std::map<std::string, std::string>& detected, bool dpkgWorks);

// True when "dpkg --version" runs and exits with 0.
bool DpkgWorks();

// "deb" or "rpm" from the address's ending (".deb", ".rpm"); empty for any other ending.
std::string PackageFormatOf(std::string_view link);

}  // namespace updater::helpers
