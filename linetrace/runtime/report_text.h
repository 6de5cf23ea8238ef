// Small pieces of text that the namer and both printers of the report say
// alike.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace linetrace {

// "0x7f12a000"
inline std::string
hex(std::uintptr_t v)
{
	char s[32];
	std::snprintf(s, sizeof s, "0x%" PRIxPTR, v);
	return s;
}

// A source file's name without its folders.
inline std::string
base_name(const std::string &file)
{
	return file.substr(file.rfind('/') + 1);
}

}  // namespace linetrace
