#pragma once
// The command lines of the benchmark programs: -h or --help writes the
// usage on standard output (status 0); wrong arguments write it on standard
// error (status 2).

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bench_args {

inline bool is_help(const char* arg) {
    std::string_view a = arg;
    return a == "-h" || a == "--help";
}

// Writes the usage where it belongs and gives the status to exit with.
inline int usage(const char* text, bool asked) {
    std::fputs(text, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

// The whole argument as an unsigned number: decimal for base 10; for base 0
// also 0x hexadecimal (and octal after a leading 0). No sign, no blanks, no
// overflow.
inline bool to_number(const char* arg, int base, unsigned long long& value) {
    if (!std::isdigit(static_cast<unsigned char>(arg[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(arg, &end, base);
    return errno == 0 && *end == '\0';
}

}  // namespace bench_args
