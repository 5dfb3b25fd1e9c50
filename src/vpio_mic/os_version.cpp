/*
 * Reads the system's product version with sysctl and keeps the number before its first dot, 0 when
 * unreadable.
 */
#include "src/vpio_mic/os_version.h"

#include <sys/sysctl.h>

#include "base/utf8.h"
#include "src/vpio_mic/text_rules.h"

namespace tovali::vpio_mic {

uint32_t major_of_version_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const std::string_view v(valid);
  // "14.2.1" gives "14" and so 14; text without a dot is parsed whole.
  return parse_uint32(v.substr(0, v.find('.'))).value_or(0);
}

uint32_t read_os_major_version() {
  char buf[32] = {};
  size_t size = sizeof buf;
  if (sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) != 0) return 0;
  const size_t len = size > 0 ? size - 1 : 0;  // without the terminating NUL
  return major_of_version_text(std::string_view(buf, len < sizeof buf ? len : sizeof buf));
}

}  // namespace tovali::vpio_mic
