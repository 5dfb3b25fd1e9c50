// Controls of the CoreGraphics stand-in (not part of the real framework).
#pragma once

#include <functional>
#include <optional>

#include <CoreGraphics/CoreGraphics.h>

namespace tovali::coregraphics {

// Fixes where the mouse is (until then it is the X display's pointer); std::nullopt makes
// CGEventCreate fail.
void set_mouse_location(std::optional<CGPoint> location);
// The screen-capture permission and whether a request grants it.
void set_screen_capture_access(bool granted, bool request_grants);
int screen_capture_requests();

}  // namespace tovali::coregraphics
