// Stand-in for the parts of Foundation the application uses. Foundation's classes have no C form, so
// they are small C++ classes with the same names and method shapes.
#pragma once

#include <cstdint>
#include <string>

#include <CoreFoundation/CFNumber.h>

struct NSOperatingSystemVersion {
  long majorVersion;
  long minorVersion;
  long patchVersion;
};

class NSProcessInfo {
 public:
  // The one process information object.
  static NSProcessInfo* processInfo();
  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;
  int processIdentifier() const;
};

// NSNumber is toll-free bridged with CFNumber: these answer a new CFNumber that the caller releases.
struct NSNumber {
  static CFNumberRef numberWithUnsignedInt(unsigned int value);
  static CFNumberRef numberWithInt(int value);
};

// An error as the frameworks hand it to completion handlers and delegates (null: no error).
struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};
