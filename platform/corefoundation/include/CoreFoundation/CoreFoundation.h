/* Stand-in umbrella header. */
#pragma once
#include <CoreFoundation/CFBase.h>
