// The updater plug-in: "check" fetches the manifest from the configured HTTPS endpoint,
// "download" fetches the package and keeps it only when its minisign signature verifies.
// Installing is not possible on this platform and says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/context.h"
#include "shell/invocation.h"
#include "shell/runtime/runtime.h"

namespace tovali::shell::webkit {

using Fetcher = std::function<Result<std::vector<uint8_t>>(const std::string& url)>;

// GETs an https: URL with certificate and host checks (libsoup).
Fetcher https_fetcher();

// The platform key of manifests ("linux-x86_64") and the endpoint with its placeholders filled in.
std::string update_target();
std::string update_arch();
std::string fill_endpoint(std::string url, std::string_view current_version);

class Updater {
 public:
  Updater(const AppConfig& config, std::string current_version, Fetcher fetch);

  // Answers `inv` from a task on `pool`.
  void command(std::string_view command, Invocation& inv, runtime::BlockingPool& pool);

  // null when there is no newer version, else {rid, currentVersion, version, date, body, rawJson}.
  Result<json> check();
  Result<void> download(uint64_t rid);

 private:
  struct Pending {
    std::string url, signature;
    std::vector<uint8_t> package;
  };
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string current_;
  Fetcher fetch_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Pending> pending_;
};

}  // namespace tovali::shell::webkit
