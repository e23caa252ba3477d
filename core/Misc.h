#pragma once
// The framework's utility functions in one include: strings and text
// conversions, paths, times and clocks.

#include "core/Chrono.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "core/TimeUtils.h"
