// SVG charts of the summary for the --html page.

#include "report/charts.hpp"

#include <algorithm>
#include <cmath>

#include "report/decode.hpp"
#include "report/markup.hpp"
#include "report/tables.hpp"

namespace varnok {
namespace {

constexpr std::string_view GROUP_NAMES[TYPE_GROUPS] = {PACKET_TYPES[0].text, PACKET_TYPES[1].text,
                                                       PACKET_TYPES[2].text, PACKET_TYPES[3].text, "other types"};

// Appends each piece in turn (no temporary strings).
template <class... T> void cat(std::string& s, const T&... pieces) { (s.append(std::string_view(pieces)), ...); }

std::string num(std::uint64_t v) { return std::to_string(v); }

// Coordinates to a tenth of a unit: enough for a crisp chart, and the
// same bytes on every machine.
std::string at(double v) {
    long tenths = std::lround(v * 10);
    long a = tenths < 0 ? -tenths : tenths;
    std::string t = tenths < 0 ? "-" : "";
    t += std::to_string(a / 10);
    if (a % 10 != 0) {
        t += '.';
        t += static_cast<char>('0' + a % 10);
    }
    return t;
}

// A step of 1, 2 or 5 times a power of ten that splits max into at most
// four parts.
std::uint64_t round_step(std::uint64_t max) {
    for (std::uint64_t step = 1;; step *= 10)
        for (std::uint64_t m : {1, 2, 5})
            if (step * m * 4 >= max) return step * m;
}

void text(std::string& s, double x, double y, std::string_view anchor, std::string_view content,
          std::string_view css = {}) {
    cat(s, "<text x=\"", at(x), "\" y=\"", at(y), "\"");
    if (anchor != "start") cat(s, " text-anchor=\"", anchor, "\"");
    if (!css.empty()) cat(s, " class=\"", css, "\"");
    cat(s, ">", html_text(content), "</text>");
}

// attributes: more of them, each with its blank before it, made safe.
void rect(std::string& s, double x, double y, double w, double h, std::string_view css, std::string_view title,
          std::string_view attributes = {}) {
    cat(s, "<rect x=\"", at(x), "\" y=\"", at(y), "\" width=\"", at(w), "\" height=\"", at(h), "\" class=\"", css,
        "\"", attributes, "><title>", html_text(title), "</title></rect>");
}

void line(std::string& s, double x1, double y1, double x2, double y2) {
    cat(s, "<line x1=\"", at(x1), "\" y1=\"", at(y1), "\" x2=\"", at(x2), "\" y2=\"", at(y2), "\"/>");
}

std::uint64_t sum(const time_bar& b) {
    std::uint64_t n = 0;
    for (std::uint64_t p : b.packets) n += p;
    return n;
}

}  // namespace

std::string svg_time_chart(const std::vector<time_bar>& bars, std::string_view what) {
    constexpr double WIDTH = 960, HEIGHT = 250, LEFT = 52, RIGHT = 8, TOP = 10, BOTTOM = 44;
    constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;
    std::uint64_t max = 1;
    for (const time_bar& b : bars) max = std::max(max, sum(b));
    std::uint64_t step = round_step(max);
    std::uint64_t top = (max + step - 1) / step * step;
    auto y_of = [&](std::uint64_t v) { return TOP + PLOT_H - PLOT_H * static_cast<double>(v) / static_cast<double>(top); };

    std::string s;
    cat(s, "<svg viewBox=\"0 0 ", at(WIDTH), " ", at(HEIGHT), "\" role=\"img\" aria-label=\"Packets per ", what,
        ", by type\"><g class=\"grid\">");
    for (std::uint64_t v = 0; v <= top; v += step) line(s, LEFT, y_of(v), WIDTH - RIGHT, y_of(v));
    s += "</g><g class=\"axis\">";
    for (std::uint64_t v = 0; v <= top; v += step) text(s, LEFT - 6, y_of(v) + 4, "end", num(v));
    line(s, LEFT, TOP, LEFT, TOP + PLOT_H);
    s += "</g>";

    // About 12 times at most under the bars; the seldom part wherever it
    // changes from the last one shown.
    double band = bars.empty() ? PLOT_W : PLOT_W / static_cast<double>(bars.size());
    std::size_t every = std::max<std::size_t>(1, (bars.size() + 11) / 12);
    std::string last_major;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const time_bar& b = bars[i];
        // A few bars stay slim, in the middle of their part of the axis.
        double w = std::min(band * 0.8, 56.0);
        double x = LEFT + band * static_cast<double>(i) + (band - w) / 2;
        std::uint64_t total = sum(b);
        std::string title = b.title;
        cat(title, ": ", num(total), total == 1 ? " packet" : " packets");
        for (std::size_t g = 0; g < TYPE_GROUPS; ++g)
            if (b.packets[g] != 0) cat(title, ", ", GROUP_NAMES[g], " ", num(b.packets[g]));
        std::string filter;
        if (!b.from.empty()) cat(filter, " data-from=\"", html_text(b.from), "\" data-to=\"", html_text(b.to), "\"");
        std::uint64_t below = 0;
        for (std::size_t g = 0; g < TYPE_GROUPS; ++g) {
            if (b.packets[g] == 0) continue;
            double y = y_of(below + b.packets[g]);
            static constexpr std::string_view CLASSES[TYPE_GROUPS] = {"t1", "t2", "t3", "t4", "t0"};
            rect(s, x, y, w, y_of(below) - y, CLASSES[g], title, filter);
            below += b.packets[g];
        }
        if (i % every == 0) {
            double middle = x + w / 2;
            text(s, middle, TOP + PLOT_H + 15, "middle", b.minor);
            if (b.major != last_major) text(s, middle, TOP + PLOT_H + 31, "middle", b.major, "muted");
            last_major = b.major;
        }
    }
    if (bars.empty()) text(s, LEFT + PLOT_W / 2, TOP + PLOT_H / 2, "middle", "no time stamps", "muted");
    s += "</svg>";
    return s;
}

std::string svg_count_chart(const std::vector<count_bar>& bars, std::string_view name) {
    constexpr double WIDTH = 320, ROW = 22, LABEL = 140, NUMBER = 52;
    double height = ROW * static_cast<double>(std::max<std::size_t>(1, bars.size())) + 4;
    std::uint64_t max = 1;
    for (const count_bar& b : bars) max = std::max(max, b.value);
    std::string s;
    cat(s, "<svg viewBox=\"0 0 ", at(WIDTH), " ", at(height), "\" role=\"img\" aria-label=\"", html_text(name), "\">");
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const count_bar& b = bars[i];
        double y = ROW * static_cast<double>(i) + 2;
        double w = std::max(1.0, (WIDTH - LABEL - NUMBER) * static_cast<double>(b.value) / static_cast<double>(max));
        std::string title = b.label;
        cat(title, ": ", num(b.value));
        text(s, LABEL - 8, y + 15, "end", b.label);
        std::string filter;
        if (!b.filter.empty()) cat(filter, " data-filter=\"", html_text(b.filter), "\"");
        rect(s, LABEL, y + 3, w, ROW - 6, b.css, title, filter);
        text(s, LABEL + w + 6, y + 15, "start", num(b.value), "muted");
    }
    if (bars.empty()) text(s, WIDTH / 2, 15, "middle", "none", "muted");
    s += "</svg>";
    return s;
}

}  // namespace varnok
