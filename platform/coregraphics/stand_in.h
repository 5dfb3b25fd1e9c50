// Controls of the CoreGraphics stand-in (not part of the real framework).
#pragma once

#include <functional>
#include <optional>

#include <CoreGraphics/CoreGraphics.h>

namespace tovali::coregraphics {

// Where the mouse is; std::nullopt makes CGEventCreate fail.
void set_mouse_location(std::optional<CGPoint> location);
// A live source of the location (a real display), used instead of the fixed value when set.
void set_mouse_location_source(std::function<std::optional<CGPoint>()> source);
// The screen-capture permission and whether a request grants it.
void set_screen_capture_access(bool granted, bool request_grants);
int screen_capture_requests();

}  // namespace tovali::coregraphics
