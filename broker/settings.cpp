#include "broker/settings.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace varnok {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Topics are UTF-8: a broker ends the connection of a client that
// publishes anything else.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past Unicode.
        static constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < LEAST[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        // The C1 controls are controls too.
        if (cp >= 0x80 && cp <= 0x9F) return false;
        i += n;
    }
    return true;
}

bool has_control(std::string_view s) {
    for (char c : s)
        if (is_control(static_cast<unsigned char>(c))) return true;
    return false;
}

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Where the authority ends: at the first '/' after the scheme.
struct url_parts {
    std::size_t scheme_end = 0;  // past "://"
    std::string_view authority, path;
    bool has_path = false;
};

bool split_url(std::string_view text, url_parts& p) {
    if (starts_with_lower(text, "mqtt://")) {
        p.scheme_end = 7;
    } else if (starts_with_lower(text, "mqtts://")) {
        p.scheme_end = 8;
    } else {
        return false;
    }
    std::string_view rest = text.substr(p.scheme_end);
    std::size_t slash = rest.find('/');
    p.authority = rest.substr(0, slash);
    p.has_path = slash != std::string_view::npos;
    if (p.has_path) p.path = rest.substr(slash + 1);
    return true;
}

}  // namespace

std::string_view parse_broker_url(std::string_view text, broker_url& url) {
    url_parts p;
    if (!split_url(text, p)) return "the scheme is mqtt:// or mqtts://";
    url = broker_url{};
    url.tls = p.scheme_end == 8;
    std::string_view authority = p.authority;
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        if (user.find(':') != std::string_view::npos)
            return "a password in the URL can be read by every user of this machine; give it in "
                   "VARNOK_MQTT_PASSWORD or a file named by --mqtt-password-file";
        if (user.empty() || has_control(user) || !is_utf8(user)) return "the user is empty or not plain text";
        url.user = user;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return "an IPv6 address goes in brackets, [ADDRESS]";
        std::string_view address = authority.substr(1, close - 1);
        for (char c : address)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return "an IPv6 address goes in brackets, [ADDRESS]";
        url.host = address;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "the host is followed by :PORT or /PREFIX";
            port = after.substr(1);
            if (port.empty()) return "the port is a number from 1 to 65535";
        }
    } else {
        std::size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return "the port is a number from 1 to 65535";
        }
        if (url.host.empty()) return "the host is missing";
        for (char c : url.host)
            if (!is_host_char(c)) return "the host is a name or an address";
    }
    url.port = url.tls ? 8883 : 1883;
    if (!port.empty()) {
        std::uint32_t n = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || n > 65535) return "the port is a number from 1 to 65535";
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (n < 1 || n > 65535) return "the port is a number from 1 to 65535";
        url.port = static_cast<std::uint16_t>(n);
    }
    if (p.has_path && !p.path.empty()) {
        std::string_view prefix = p.path;
        if (prefix.back() == '/') prefix.remove_suffix(1);
        if (prefix.find_first_of("+#") != std::string_view::npos || has_control(prefix) || !is_utf8(prefix))
            return "the prefix holds no +, # or control bytes";
        // One ending slash is let go; a second would be an empty level.
        if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string_view::npos)
            return "the prefix has no empty level";
        // Topics of "$" are the broker's own.
        if (prefix.front() == '$') return "the prefix does not begin with $";
        url.prefix = prefix;
    }
    return {};
}

std::string shown_broker_url(std::string_view text) {
    url_parts p;
    if (!split_url(text, p)) {
        // A URL of another scheme is refused, and its message shows it:
        // a password written into it is hidden all the same.
        std::size_t scheme = text.find("://");
        if (scheme == std::string_view::npos) return std::string(text);
        p.scheme_end = scheme + 3;
        std::string_view rest = text.substr(p.scheme_end);
        p.authority = rest.substr(0, rest.find('/'));
    }
    std::size_t at = p.authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::size_t colon = p.authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string t(text.substr(0, p.scheme_end + colon + 1));
    t += "***";
    t += text.substr(p.scheme_end + at);
    return t;
}

std::string_view check_station(std::string_view name) {
    if (name.empty() || name.size() > 64) return "from 1 to 64 bytes";
    if (name.find_first_of("/+#") != std::string_view::npos) return "without /, + or #";
    if (has_control(name) || !is_utf8(name)) return "UTF-8 text without control bytes";
    return {};
}

std::string default_station() {
#ifndef _WIN32
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && check_station(name).empty()) return name;
#endif
    return "varnok";
}

std::string host_port(const broker_url& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return host + ":" + std::to_string(url.port);
}

std::string station_lead(std::string_view station) {
    std::string t = "\"station\":\"";
    for (char c : station) {
        if (c == '"' || c == '\\') t += '\\';
        t += c;
    }
    t += "\",";
    return t;
}

bool broker_built_in() {
#ifdef VARNOK_HAVE_MOSQUITTO
    return true;
#else
    return false;
#endif
}

}  // namespace varnok
