/*
 * Provides path string helpers that work only on '/'-separated text without touching the file
 * system, plus a lookup of per-user base directories. That lookup runs in two steps.
 * current_desktop_directories snapshots the environment and GLib's special user directories into a
 * DesktopDirectories record. base_directory then maps a BaseDirectory kind onto that record,
 * filling in XDG defaults under the home directory and normalizing the result. A kind yields an
 * error when no absolute path results, and its number and its name both come from kDirectoryNames
 * by position.
 */
#include "shell/path.h"

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace tovali::shell::path {
namespace {

// The parts of `p` with "." and empty ones dropped and ".." taken back; a ".." with nothing left
// to take back stays only where the path may go above its start (a relative one).
std::string normalize_parts(std::string_view p, bool allow_above_root) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // `<=` lets the text after the last slash form a part; a trailing slash yields an empty part,
  // which is dropped.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For relative "a/../../b", "a" is taken back and the second ".." is kept, giving "../b";
      // for absolute "/../b" it is dropped, giving "b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (allow_above_root) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Empty input is ".". A trailing slash is kept and an absolute path gets one leading slash:
// "/a/b/../" gives "/a/", "//x/./y" gives "/x/y", "./" stays "./".
std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  bool absolute = is_absolute(p);
  bool trailing = p.back() == '/';
  std::string out = normalize_parts(p, !absolute);
  if (out.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Empty parts are skipped before normalizing: {"a", "", "../b"} joins to "a/../b" and gives "b".
// With no non-empty part the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : normalize(joined);
}

// Parts {"a", "/b", "c"} with cwd "/x" start from "/b" and give "/b/c", while {"a"} gives "/x/a".
// A relative cwd keeps the result relative, leading ".." included.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  // The parts from the last absolute one on (the current directory first when none is).
  size_t first = parts.size();
  bool absolute = false;
  while (first > 0 && !absolute) absolute = is_absolute(parts[--first]);
  std::string resolved = absolute ? "" : std::string(cwd);
  if (!absolute) absolute = is_absolute(cwd);
  for (size_t i = first; i < parts.size(); ++i) {
    resolved += '/';
    resolved += parts[i];
  }
  std::string out = normalize_parts(resolved, !absolute);
  // An absolute path that normalizes to nothing is "/".
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

// "/a/b/" gives "/a", "a" gives ".", "/a" gives "/", and "//a" keeps its double slash as "//".
std::string dirname(std::string_view p) {
  if (p.empty()) return ".";
  bool root = p.front() == '/';
  // The separator before the last part, trailing separators skipped.
  size_t end = std::string_view::npos;
  bool in_trailing = true;
  // Index 0 is never examined, so a leading slash is never taken as the separator; the root cases
  // are settled after the loop.
  for (size_t i = p.size() - 1; i >= 1; --i) {
    if (p[i] == '/') {
      if (!in_trailing) {
        end = i;
        break;
      }
    } else {
      in_trailing = false;
    }
  }
  if (end == std::string_view::npos) return root ? "/" : ".";
  if (root && end == 1) return "//";
  return std::string(p.substr(0, end));
}

// With no suffix, returns the last part without trailing slashes: "/a/b/" gives "b" and "/" gives
// "". A suffix is cut only when the part ends with it and is longer than it. So "/a/b.txt" with
// ".txt" gives "b", "/x/.txt" keeps ".txt", and "a.md" stays whole.
std::string basename(std::string_view p, std::string_view suffix) {
  size_t start = 0;
  size_t end = std::string_view::npos;
  bool in_trailing = true;
  if (!suffix.empty() && suffix.size() <= p.size()) {
    if (suffix == p) return "";
    // Walks back once: finds the part and whether its end matches the suffix.
    ptrdiff_t suffix_at = static_cast<ptrdiff_t>(suffix.size()) - 1;
    size_t part_end = std::string_view::npos;
    for (size_t i = p.size(); i-- > 0;) {
      char c = p[i];
      if (c == '/') {
        if (!in_trailing) {
          start = i + 1;
          break;
        }
        continue;
      }
      if (part_end == std::string_view::npos) {
        in_trailing = false;
        part_end = i + 1;
      }
      if (suffix_at >= 0) {
        if (c == suffix[static_cast<size_t>(suffix_at)]) {
          // Each matched character moves end back, so a fully matched suffix leaves end at its
          // first character.
          if (--suffix_at == -1) end = i;
        } else {
          suffix_at = -1;
          end = part_end;
        }
      }
    }
    // The suffix covered the whole part, so the part is kept whole.
    if (start == end) end = part_end;
    else if (end == std::string_view::npos) end = p.size();
    if (end == std::string_view::npos || end < start) return "";
    return std::string(p.substr(start, end - start));
  }
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') {
      if (!in_trailing) {
        start = i + 1;
        break;
      }
    } else if (end == std::string_view::npos) {
      in_trailing = false;
      end = i + 1;
    }
  }
  if (end == std::string_view::npos) return "";
  return std::string(p.substr(start, end - start));
}

// Returns the extension from the last dot of the last part: "/x/archive.tar.gz" gives ".gz" and
// "file." gives ".", while ".profile" and ".." have none.
std::string extname(std::string_view p) {
  size_t dot = std::string_view::npos, part_start = 0, end = std::string_view::npos;
  bool in_trailing = true;
  // What precedes the last dot: 0 nothing (a dot file), 1 another dot, -1 a name character.
  int before_dot = 0;
  for (size_t i = p.size(); i-- > 0;) {
    char c = p[i];
    if (c == '/') {
      if (!in_trailing) {
        part_start = i + 1;
        break;
      }
      continue;
    }
    if (end == std::string_view::npos) {
      in_trailing = false;
      end = i + 1;
    }
    if (c == '.') {
      if (dot == std::string_view::npos) dot = i;
      else if (before_dot != 1) before_dot = 1;
    } else if (dot != std::string_view::npos) {
      before_dot = -1;
    }
  }
  // A dot with nothing before it in the part (".profile") yields nothing, and the second clause
  // excludes the part "..".
  if (dot == std::string_view::npos || end == std::string_view::npos || before_dot == 0 ||
      (before_dot == 1 && dot == end - 1 && dot == part_start + 1))
    return "";
  return std::string(p.substr(dot, end - dot));
}

namespace {

// Names are read at kind - 1, so the order must follow BaseDirectory's numbering from 1 to 23.
constexpr std::array<std::string_view, 23> kDirectoryNames = {
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template"};

// A directory only where the value is an absolute path; the desktop's standards ignore others.
std::optional<std::string> absolute(std::string_view p) {
  if (!is_absolute(p)) return std::nullopt;
  return std::string(p);
}

// XDG_*_HOME when set to an absolute path, else its default under the home directory.
std::optional<std::string> xdg_home(const std::string& value, std::string_view under_home, const std::string& home) {
  if (is_absolute(value)) return value;
  if (!is_absolute(home)) return std::nullopt;
  return home + "/" + std::string(under_home);
}

std::optional<std::string> under(std::optional<std::string> base, std::string_view sub) {
  // An empty sub gives nothing, so an identifier holding '/', blanked below, makes every App
  // directory fail.
  if (!base || sub.empty()) return std::nullopt;
  return *base + "/" + std::string(sub);
}

std::optional<std::string> find_directory(BaseDirectory kind, const DesktopDirectories& d) {
  using K = BaseDirectory;
  auto config = [&] { return xdg_home(d.config_home, ".config", d.home); };
  auto data = [&] { return xdg_home(d.data_home, ".local/share", d.home); };
  auto cache = [&] { return xdg_home(d.cache_home, ".cache", d.home); };
  // The identifier names one directory, never a path of several.
  std::string_view id = d.identifier.find('/') == std::string::npos ? std::string_view(d.identifier) : "";
  switch (kind) {
    case K::kAudio: return absolute(d.music);
    case K::kCache: return cache();
    case K::kConfig: return config();
    case K::kData:
    case K::kLocalData: return data();
    case K::kDocument: return absolute(d.documents);
    case K::kDownload: return absolute(d.download);
    case K::kPicture: return absolute(d.pictures);
    case K::kPublic: return absolute(d.public_share);
    case K::kVideo: return absolute(d.videos);
    case K::kResource: return absolute(d.resource_dir);
    // Temp never fails: it is TMPDIR when that is absolute, else "/tmp".
    case K::kTemp: return is_absolute(d.temp) ? d.temp : std::string("/tmp");
    case K::kAppConfig: return under(config(), id);
    case K::kAppData:
    case K::kAppLocalData: return under(data(), id);
    case K::kAppCache: return under(cache(), id);
    case K::kAppLog: {
      auto app = under(data(), id);
      return app ? under(app, "logs") : std::nullopt;
    }
    case K::kDesktop: return absolute(d.desktop);
    case K::kExecutable: return xdg_home(d.bin_home, ".local/bin", d.home);
    case K::kFont: return under(data(), "fonts");
    case K::kHome: return absolute(d.home);
    case K::kRuntime: return absolute(d.runtime_dir);
    case K::kTemplate: return absolute(d.templates);
  }
  // Reached only for a value outside the named kinds.
  return std::nullopt;
}

// An unset variable reads as "", which the later checks treat like any relative value.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string special_dir(GUserDirectory which) {
  const char* v = g_get_user_special_dir(which);
  return v ? v : "";
}

}  // namespace

std::optional<BaseDirectory> base_directory_from_number(int64_t n) {
  // Accepts exactly 1 to 23, the positions covered by kDirectoryNames.
  if (n < 1 || n > static_cast<int64_t>(kDirectoryNames.size())) return std::nullopt;
  return static_cast<BaseDirectory>(n);
}

std::string_view base_directory_name(BaseDirectory kind) { return kDirectoryNames[static_cast<size_t>(kind) - 1]; }

// Takes a snapshot at call time. Values are stored as read and are checked only in find_directory.
DesktopDirectories current_desktop_directories(std::string identifier, std::string resource_dir) {
  DesktopDirectories d;
  const char* home = g_get_home_dir();  // HOME, else the user database
  d.home = home ? home : "";
  d.config_home = env("XDG_CONFIG_HOME");
  d.data_home = env("XDG_DATA_HOME");
  d.cache_home = env("XDG_CACHE_HOME");
  d.bin_home = env("XDG_BIN_HOME");
  d.runtime_dir = env("XDG_RUNTIME_DIR");
  d.temp = env("TMPDIR");
  d.desktop = special_dir(G_USER_DIRECTORY_DESKTOP);
  d.documents = special_dir(G_USER_DIRECTORY_DOCUMENTS);
  d.download = special_dir(G_USER_DIRECTORY_DOWNLOAD);
  d.music = special_dir(G_USER_DIRECTORY_MUSIC);
  d.pictures = special_dir(G_USER_DIRECTORY_PICTURES);
  d.public_share = special_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  d.templates = special_dir(G_USER_DIRECTORY_TEMPLATES);
  d.videos = special_dir(G_USER_DIRECTORY_VIDEOS);
  d.identifier = std::move(identifier);
  d.resource_dir = std::move(resource_dir);
  return d;
}

Result<std::string> base_directory(BaseDirectory kind, const DesktopDirectories& d) {
  auto dir = find_directory(kind, d);
  // A missing kind becomes an error naming it, such as "no AppConfig directory on this system".
  if (!dir) return err("no " + std::string(base_directory_name(kind)) + " directory on this system");
  // With XDG_CONFIG_HOME "/cfg/" and identifier "app", AppConfig comes out as "/cfg//app" and
  // normalizes to "/cfg/app". A home of "/home/u/" loses its trailing slash, while "/" is kept
  // because its size is 1.
  std::string out = normalize(*dir);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tovali::shell::path
