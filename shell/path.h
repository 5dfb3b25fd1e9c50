// Paths of this platform (POSIX) as text, in the semantics the pages' path API expects: nothing
// here touches the file system. The standard directories come from the desktop's settings (XDG).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::shell::path {

// The last part, trailing separators ignored; `suffix` is cut off its end unless it is all of it.
std::string basename(std::string_view p, std::string_view suffix = {});
// All but the last part, trailing separators ignored; "." for a bare name, "/" for the root.
std::string dirname(std::string_view p);
// The last part's extension from its last dot, or "" when it has none (a leading dot starts no
// extension: ".bashrc" has none).
std::string extname(std::string_view p);
bool is_absolute(std::string_view p);
// Empty parts and "." dropped, ".." taken back (never above the root; kept at the front of a
// relative path), repeated separators folded; a trailing separator is kept. "" is ".".
std::string normalize(std::string_view p);
// The non-empty parts joined by "/", then normalised; "." when there are none.
std::string join(const std::vector<std::string>& parts);
// Absolute: the parts taken right to left up to the first absolute one, against `cwd` when none
// is; normalised, without a trailing separator.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// The pages number the standard directories so.
enum class BaseDirectory : uint8_t {
  kAudio = 1,
  kCache,
  kConfig,
  kData,
  kLocalData,
  kDocument,
  kDownload,
  kPicture,
  kPublic,
  kVideo,
  kResource,
  kTemp,
  kAppConfig,
  kAppData,
  kAppLocalData,
  kAppCache,
  kAppLog,
  kDesktop,
  kExecutable,
  kFont,
  kHome,
  kRuntime,
  kTemplate,
};
std::optional<BaseDirectory> base_directory_from_number(int64_t n);
std::string_view base_directory_name(BaseDirectory kind);

// What the desktop says, before defaults; an empty field is one the desktop leaves unset.
struct DesktopDirectories {
  std::string home;
  std::string config_home, data_home, cache_home, bin_home, runtime_dir;  // XDG_*_HOME, XDG_RUNTIME_DIR
  std::string temp;                                                       // TMPDIR
  // xdg-user-dirs
  std::string desktop, documents, download, music, pictures, public_share, templates, videos;
  std::string identifier;    // the application's, naming its own directories
  std::string resource_dir;  // next to the executable
};

// Read now from the environment and the user's xdg-user-dirs settings.
DesktopDirectories current_desktop_directories(std::string identifier, std::string resource_dir);

// The directory of `kind`, absolute and normalised; an error where the desktop has none.
Result<std::string> base_directory(BaseDirectory kind, const DesktopDirectories& d);

}  // namespace tovali::shell::path
