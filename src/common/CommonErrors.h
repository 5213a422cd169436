// Error codes of the common support code.
#pragma once

// Invalid argument of a settings accessor (log type, level, path, number text).
constexpr int ERR_SETTING_INVALID_ARG = -60;
