/*
 * Checks configured update manifests and downloads signed packages on the blocking pool. The
 * constructor reads endpoints and the public key from the `updater` plug-in configuration. check
 * stores the package URL and signature of a newer version under a fresh rid in pending_. download
 * later fetches that package, verifies it with minisign_verify and keeps the bytes under the same
 * rid. mu_ guards pending_ and next_rid_ because both run on pool threads.
 */
#include "shell/webkit/updater.h"

#include <memory>

#include "base/json_parse.h"
#include "shell/webkit/minisign.h"

namespace tovali::shell::webkit {
namespace {

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme;
  for (char c : url.substr(0, 8)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// True only when `a` ranks strictly above `b`: 1.3.0 against 1.2.9 is decided by the minor number,
// and 1.2.0 outranks 1.2.0 with any pre-release.
bool newer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // A release outranks its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  return a.pre > b.pre;
}

}  // namespace

std::string update_target() { return "linux"; }
std::string update_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string fill_endpoint(std::string url, std::string_view current_version) {
  replace_all(url, "{{target}}", update_target());
  replace_all(url, "{{arch}}", update_arch());
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Updater::Updater(const AppConfig& config, std::string current_version, Fetcher fetch)
    : current_(std::move(current_version)), fetch_(std::move(fetch)) {
  auto it = config.plugins.find("updater");
  // Without an `updater` entry there are no endpoints, and check fails at its first line.
  if (it == config.plugins.end()) return;
  if (it->contains("endpoints") && (*it)["endpoints"].is_array())
    for (const auto& e : (*it)["endpoints"])
      if (e.is_string()) endpoints_.push_back(e.get<std::string>());
  if (it->contains("pubkey") && (*it)["pubkey"].is_string()) pubkey_ = (*it)["pubkey"].get<std::string>();
}

Result<json> Updater::check() {
  if (endpoints_.empty()) return err("the updater has no endpoint configured");
  auto current = parse_semver(current_);
  if (!current) return err("invalid current version: " + current.error());
  std::string last_error;
  // Fetch failures and unusable manifests move on to the next endpoint and keep the last error. A
  // non-HTTPS URL, a bad version or a missing package ends the check at once.
  for (const auto& endpoint : endpoints_) {
    std::string url = fill_endpoint(endpoint, current_);
    if (!is_https(url)) return err("the update endpoint must use HTTPS: " + url);
    auto body = fetch_(url);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!parsed) {
      last_error = "invalid update manifest from " + url + ": " + parsed.error();
      continue;
    }
    json manifest = std::move(*parsed);
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
      last_error = "invalid update manifest from " + url;
      continue;
    }
    std::string version_text = manifest["version"].get<std::string>();
    // Accepts a leading 'v': "v1.2.3" is read as 1.2.3.
    if (!version_text.empty() && version_text[0] == 'v') version_text.erase(0, 1);
    auto version = parse_semver(version_text);
    if (!version) return err("invalid version in the update manifest: " + version_text);
    // An equal or older version resolves null, meaning no update.
    if (!newer(*version, *current)) return json(nullptr);
    const json* platform = &manifest;
    std::string key = update_target() + "-" + update_arch();
    // Without "platforms" the manifest itself must carry url and signature; with it, the entry
    // named like "linux-x86_64" must.
    if (manifest.contains("platforms")) {
      if (!manifest["platforms"].is_object() || !manifest["platforms"].contains(key))
        return err("the update manifest has no package for " + key);
      platform = &manifest["platforms"][key];
    }
    if (!platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
        !platform->contains("signature") || !(*platform)["signature"].is_string())
      return err("the update manifest has no package URL and signature for " + key);
    std::lock_guard lock(mu_);
    // Each successful check adds an entry under a new rid; download reads it later.
    uint64_t rid = next_rid_++;
    pending_[rid] = Pending{(*platform)["url"].get<std::string>(), (*platform)["signature"].get<std::string>(), {}};
    return json{{"rid", rid},
                {"currentVersion", current_},
                {"version", version->to_string()},
                {"date", manifest.value("pub_date", json(nullptr))},
                {"body", manifest.value("notes", json(nullptr))},
                {"rawJson", manifest}};
  }
  return err("could not fetch the update manifest: " + last_error);
}

Result<void> Updater::download(uint64_t rid) {
  // The entry is copied under the lock, so fetching and verifying run without holding mu_.
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return err("no update with this id: check for updates first");
    p.url = it->second.url;
    p.signature = it->second.signature;
  }
  if (!is_https(p.url)) return err("the update package URL must use HTTPS: " + p.url);
  if (pubkey_.empty()) return err("the updater has no public key configured");
  auto body = fetch_(p.url);
  if (!body) return err("could not download the update: " + body.error());
  // The signature is checked over the whole downloaded body before any of it is kept.
  if (auto v = minisign_verify(pubkey_, p.signature, *body); !v)
    return err("the update package was refused: " + v.error());
  std::lock_guard lock(mu_);
  pending_[rid].package = std::move(*body);
  return ok();
}

void Updater::command(std::string_view command, Invocation& inv, runtime::BlockingPool& pool) {
  // Shared so that either the task or on_cancel can answer the page.
  auto responder = std::make_shared<Responder>(std::move(inv.responder));
  auto on_cancel = [responder](std::string failure) { responder->reject("update task failed: " + failure); };
  if (command == "check") {
    pool.submit(
        [this, responder] {
          auto r = check();
          if (r) responder->resolve(*r);
          else responder->reject(r.error());
        },
        on_cancel);
    return;
  }
  if (command == "download" || command == "download_and_install" || command == "install") {
    auto it = inv.args.find("rid");
    // The id must be an unsigned JSON integer, as check returned it.
    if (it == inv.args.end() || !it->is_number_unsigned()) {
      responder->reject("invalid args `rid` for command `" + std::string(command) + "`: expected an update id");
      return;
    }
    uint64_t rid = it->get<uint64_t>();
    std::string cmd(command);
    pool.submit(
        [this, responder, rid, cmd] {
          // "install" skips the download. "download" resolves null after it, and
          // "download_and_install" downloads and then reaches the rejection below.
          if (cmd != "install") {
            auto r = download(rid);
            if (!r) {
              responder->reject(r.error());
              return;
            }
            if (cmd == "download") {
              responder->resolve(nullptr);
              return;
            }
          }
          responder->reject("installing updates is not supported on this platform");
        },
        on_cancel);
    return;
  }
  responder->reject("not supported: plugin:updater|" + std::string(command) + " has no use in this shell");
}

}  // namespace tovali::shell::webkit
