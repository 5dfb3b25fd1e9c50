// The tokens a valid sign-in callback carries: the payload of "auth-callback".
#pragma once

#include <string>

namespace tovali::external_auth {

struct AuthCallback {
  std::string access;   // never empty
  std::string refresh;  // empty when the callback carried none
};

inline bool operator==(const AuthCallback& a, const AuthCallback& b) {
  return a.access == b.access && a.refresh == b.refresh;
}

}  // namespace tovali::external_auth
