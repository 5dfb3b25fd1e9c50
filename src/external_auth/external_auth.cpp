#include "src/external_auth/external_auth.h"

namespace tovali::external_auth {

Result<void> begin_external_auth(shell::App&, const std::string&) { return err("sign-in is not built yet"); }

}  // namespace tovali::external_auth
