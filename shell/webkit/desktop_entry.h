// Registers the application as the desktop's handler of its URL schemes (a .desktop entry).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tovali::shell::webkit {

// The text of the entry: Exec runs `executable` with the URL, MimeType lists the schemes.
std::string desktop_entry_text(const std::string& name, const std::string& executable,
                               const std::vector<std::string>& schemes);

// Writes "<applications_dir>/<identifier>.desktop" when its text differs; returns the path.
Result<std::string> write_desktop_entry(const std::string& applications_dir, const std::string& identifier,
                                        const std::string& text);

// $XDG_DATA_HOME/applications, else ~/.local/share/applications; empty when neither is known.
std::string applications_dir();

}  // namespace tovali::shell::webkit
