#pragma once
// The formats a run writes, each with its name for --output and the
// option that asks for it alone on standard output.

#include <string_view>

namespace varnok {

enum class output_format { TEXT, JSON, HTML, LIST, CSV, STATS };

struct format_info {
    output_format format;
    std::string_view name;  // FORMAT of --output FORMAT:PATH
    std::string_view option;  // empty: --output only (text is the default)
};

constexpr format_info FORMATS[] = {
    {output_format::TEXT, "text", ""},
    {output_format::JSON, "json", "--json"},
    {output_format::HTML, "html", "--html"},
    {output_format::LIST, "list", "--list"},
    {output_format::CSV, "csv", "--csv"},
    {output_format::STATS, "stats", ""},
};

constexpr const format_info& format_of(output_format f) {
    for (const format_info& i : FORMATS)
        if (i.format == f) return i;
    return FORMATS[0];
}

}  // namespace varnok
