// The server where its library is not found: the option says so.
#include "serve/server.hpp"

namespace varnok {

bool serve_built_in() { return false; }

struct http_server::impl {};

http_server::http_server(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
http_server::~http_server() = default;

std::unique_ptr<http_server> http_server::start(serve_config, std::string& error, bool* usage) {
    if (usage != nullptr) *usage = true;
    error = "--serve is not built into this varnok (it was built without Boost.Beast)";
    return nullptr;
}

std::string http_server::url() const { return {}; }
bool http_server::loopback() const { return true; }
void http_server::packet(const reported_packet&) {}
void http_server::before_wait() {}
void http_server::input_read() {}
bool http_server::end(bool) { return true; }
void http_server::hold() {}

}  // namespace varnok
