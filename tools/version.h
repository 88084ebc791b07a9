#pragma once

// The version of morvane-tool, as --version and the pages it writes name it.
inline constexpr const char* TOOL_VERSION = "1.1.0";
