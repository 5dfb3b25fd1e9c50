/*
 * Draws 8 random bytes with getentropy and writes them as lower-case hex of 1 to 16 digits.
 */
#include "src/external_auth/nonce.h"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <cerrno>
#include <charconv>

#include "base/io_error.h"

namespace tovali::external_auth {

std::string nonce_text(uint64_t value) {
  char digits[16];
  // A zero value gives "0"; the largest value gives 16 "f" digits.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  (void)ec;  // 16 digits always suffice
  return std::string(digits, end);
}

Result<std::string> make_nonce() {
  uint64_t value = 0;
  if (::getentropy(&value, sizeof value) != 0) return err("sign-in nonce: " + io_error_text(errno));
  return nonce_text(value);
}

}  // namespace tovali::external_auth
