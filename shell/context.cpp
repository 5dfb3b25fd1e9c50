/*
 * Parses semantic versions and holds the grant table that decides which windows may call a
 * command. Grants sorts its table by command once, at construction, so entries() can binary-search
 * it. allows() then matches the caller's window label against each entry's shell-style patterns
 * with fnmatch, skipping entries meant only for local pages when the page is not local.
 */
#include "shell/context.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

namespace tovali::shell {

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

namespace {
bool parse_number(std::string_view part, uint64_t& out) {
  // Refuses an empty part and a leading zero such as "01", while a lone "0" passes; from_chars
  // must consume the whole part, so "1a" or a value that overflows uint64_t fails.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && p == part.data() + part.size();
}
}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is split off first, at the first '+', then the pre-release at the first '-' of
  // what remains. So "1.2.3-rc.1+b-7" gives build "b-7" and pre "rc.1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = (i < 2) ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *fields[i]))
      return err("invalid version: " + std::string(text));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

Grants::Grants(std::vector<std::pair<std::string, std::vector<GrantEntry>>> table) : table_(std::move(table)) {
  // Sorting by command is what lets entries() use lower_bound; if two rows share a key, lookups
  // reach only one of them.
  std::sort(table_.begin(), table_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, entries] : table_)
    for (const auto& e : entries)
      for (const auto& pattern : e.windows)
        if (pattern.empty() || pattern.find('\0') != std::string::npos) fatal("invalid window pattern for " + key);
}

const std::vector<GrantEntry>* Grants::entries(std::string_view command) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), command,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound only finds the first key not less than the command, so an exact comparison is
  // still needed; "window" does not match a "window:x" row.
  if (it == table_.end() || it->first != command) return nullptr;
  return &it->second;
}

bool Grants::allows(std::string_view command, std::string_view window_label, bool local_page) const {
  const auto* list = entries(command);
  if (!list) return false;
  // fnmatch sees a C string: a label with a NUL inside would match on its prefix alone. No
  // pattern holds a NUL, so no such label can match the whole pattern.
  if (window_label.find('\0') != std::string_view::npos) return false;
  std::string label(window_label);
  for (const auto& e : *list) {
    // An entry marked local grants nothing to a non-local page; any single pattern in any
    // remaining entry that matches the label grants the call.
    if (e.local && !local_page) continue;
    for (const auto& pattern : e.windows)
      if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

std::vector<std::string_view> Grants::keys() const {
  std::vector<std::string_view> out;
  for (const auto& [key, _] : table_) out.push_back(key);
  return out;
}

std::string acl_rejection(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tovali::shell
