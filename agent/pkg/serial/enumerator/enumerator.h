#pragma once
// Details of the serial ports: which sit on USB, with their vendor, product and serial number
// from sysfs.

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::serial::enumerator {

// Only Name, IsUSB, VID, PID and SerialNumber are ever filled.
struct PortDetails {
  static constexpr std::string_view kTypeName = "PortDetails";
  std::string Name;  // the device path, for example /dev/ttyUSB0
  bool IsUSB = false;
  std::string VID;
  std::string PID;
  std::string SerialNumber;
  std::string Product;
  std::string Path;
  std::string RootDevice;
  template <class V>
  void VisitFields(V&& v) const {
    v("Name", Name);
    v("IsUSB", IsUSB);
    v("VID", VID);
    v("PID", PID);
    v("SerialNumber", SerialNumber);
    v("Product", Product);
    v("Path", Path);
    v("RootDevice", RootDevice);
  }
  bool operator==(const PortDetails&) const = default;
};

// Marks a failed enumeration. Its text is "Error while enumerating devices", followed by ": "
// and the cause's text when there is one; find it with Error::As<PortEnumerationError>().
struct PortEnumerationError : runtime::Error::Payload {
  static runtime::Error Make();
  static runtime::Error Wrap(const runtime::Error& cause);
};

// The details of one port. A port without a sysfs device link gives a record with every field
// empty (even Name) and no error.
runtime::Result<PortDetails> nativeGetPortDetails(const std::string& portPath, const std::string& root = "/");

// The details of every serial port, in port-list order; any failure fails the whole list.
runtime::Result<std::vector<PortDetails>> nativeGetDetailedPortsList(const std::string& root = "/");

}  // namespace agent::serial::enumerator
