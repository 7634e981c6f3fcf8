#include "cli/watch_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace varnok {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The words of the options, as a shell splits them; false when a quote is
// left open.
bool split_words(std::string_view t, std::vector<std::string>& words) {
    std::size_t i = 0;
    while (true) {
        while (i < t.size() && is_blank(t[i])) ++i;
        if (i == t.size() || t[i] == '#') return true;
        std::string w;
        while (i < t.size() && !is_blank(t[i])) {
            char c = t[i++];
            if (c == '\'') {
                std::size_t close = t.find('\'', i);
                if (close == std::string_view::npos) return false;
                w += t.substr(i, close - i);
                i = close + 1;
            } else if (c == '"') {
                while (i < t.size() && t[i] != '"') {
                    if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == '"' || t[i + 1] == '\\')) ++i;
                    w += t[i++];
                }
                if (i == t.size()) return false;
                ++i;
            } else if (c == '\\' && i < t.size()) {
                w += t[i++];
            } else {
                w += c;
            }
        }
        words.push_back(std::move(w));
    }
}

// One line that is neither empty nor a comment into a rule.
bool parse_rule(std::string_view line, watch_rule& rule, watch_file_problem& problem) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        problem.reason = watch_file_problem::NO_COLON;
        return false;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    problem.text = name;
    bool good = !name.empty();
    for (char c : name) good = good && is_name_byte(c);
    if (!good) {
        problem.reason = watch_file_problem::BAD_NAME;
        return false;
    }
    if (name.size() > WATCH_NAME_MAX) {
        problem.reason = watch_file_problem::LONG_NAME;
        return false;
    }
    rule.name = name;
    std::vector<std::string> words;
    if (!split_words(line.substr(colon + 1), words)) {
        problem.reason = watch_file_problem::OPEN_QUOTE;
        return false;
    }
    if (words.empty()) {
        problem.reason = watch_file_problem::NO_OPTIONS;
        return false;
    }
    std::vector<std::string_view> args(words.begin(), words.end());
    for (std::size_t i = 0; i < args.size(); ++i) {
        switch (take_selection_arg(rule.select, args, i, problem.bad)) {
            case selection_arg::TAKEN: break;
            case selection_arg::BAD: problem.reason = watch_file_problem::BAD_VALUE; return false;
            case selection_arg::NONE:
                problem.reason = watch_file_problem::NOT_SELECTION;
                problem.text = args[i];
                return false;
        }
        // A rule marks packets; how many the run reports is not its to say.
        if (rule.select.count != 0) {
            problem.reason = watch_file_problem::NOT_IN_RULE;
            problem.text = "--count";
            return false;
        }
    }
    settle_selection(rule.select);
    if (empty_range(rule.select)) {
        problem.reason = watch_file_problem::EMPTY_RANGE;
        problem.since = rule.select.since_given;
        problem.until = rule.select.until_given;
        return false;
    }
    return true;
}

}  // namespace

bool parse_watch_rules(std::string_view bytes, std::vector<watch_rule>& rules, watch_file_problem& problem) {
    std::vector<watch_rule> taken;
    std::vector<std::uint64_t> lines;  // where each rule stands
    std::uint64_t number = 0;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        ++number;
        std::size_t start = 0;
        while (start < line.size() && is_blank(line[start])) ++start;
        line.remove_prefix(start);
        if (line.empty() || line[0] == '#') continue;
        problem.line = number;
        watch_rule rule;
        if (!parse_rule(line, rule, problem)) return false;
        for (std::size_t k = 0; k < taken.size(); ++k) {
            if (taken[k].name == rule.name) {
                problem.reason = watch_file_problem::SAME_NAME;
                problem.text = rule.name;
                problem.earlier = lines[k];
                return false;
            }
        }
        if (taken.size() == WATCH_RULES_MAX) {
            problem.reason = watch_file_problem::TOO_MANY;
            return false;
        }
        taken.push_back(std::move(rule));
        lines.push_back(number);
    }
    rules = std::move(taken);
    return true;
}

bool read_watch_file(const std::string& path, std::vector<watch_rule>& rules, watch_file_problem& problem) {
    problem = {};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        problem.error = errno;
        return false;
    }
    std::string bytes;
    char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        if (bytes.size() + n > WATCH_FILE_MAX) {
            problem.reason = watch_file_problem::TOO_LARGE;
            return false;
        }
        bytes.append(chunk, n);
    }
    if (std::ferror(f.get())) {
        problem.error = errno;
        return false;
    }
    return parse_watch_rules(bytes, rules, problem);
}

}  // namespace varnok
