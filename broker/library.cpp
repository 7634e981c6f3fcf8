#include "broker/library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace varnok {
namespace {

struct loaded {
    mosquitto_library table{};
    bool ok = false;
    std::string reason;
};

loaded& state() {
    static loaded l;
    return l;
}

// The symbol into the table's member; false with the loader's reason.
template <typename F>
bool resolve(void* handle, const char* name, F& into, std::string& reason) {
    dlerror();
    void* p = dlsym(handle, name);
    if (p == nullptr) {
        const char* e = dlerror();
        reason = e != nullptr ? e : std::string(name) + " is missing";
        return false;
    }
    into = reinterpret_cast<F>(p);
    return true;
}

bool load(const char* soname, loaded& l) {
    // Never closed: the client's thread uses it until the process ends.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        l.reason = e != nullptr ? e : "not found";
        // The loader's reason begins with the name, which the message has.
        std::string lead = std::string(soname) + ": ";
        if (l.reason.compare(0, lead.size(), lead) == 0) l.reason.erase(0, lead.size());
        return false;
    }
    mosquitto_library& t = l.table;
    std::string& r = l.reason;
    bool ok = resolve(handle, "mosquitto_lib_init", t.lib_init, r) &&
              resolve(handle, "mosquitto_new", t.new_client, r) &&
              resolve(handle, "mosquitto_destroy", t.destroy, r) &&
              resolve(handle, "mosquitto_connect_callback_set", t.connect_callback_set, r) &&
              resolve(handle, "mosquitto_disconnect_callback_set", t.disconnect_callback_set, r) &&
              resolve(handle, "mosquitto_publish_callback_set", t.publish_callback_set, r) &&
              resolve(handle, "mosquitto_log_callback_set", t.log_callback_set, r) &&
              resolve(handle, "mosquitto_max_inflight_messages_set", t.max_inflight_messages_set, r) &&
              resolve(handle, "mosquitto_will_set", t.will_set, r) &&
              resolve(handle, "mosquitto_username_pw_set", t.username_pw_set, r) &&
              resolve(handle, "mosquitto_int_option", t.int_option, r) &&
              resolve(handle, "mosquitto_tls_set", t.tls_set, r) &&
              resolve(handle, "mosquitto_tls_insecure_set", t.tls_insecure_set, r) &&
              resolve(handle, "mosquitto_connect_async", t.connect_async, r) &&
              resolve(handle, "mosquitto_publish", t.publish, r) &&
              resolve(handle, "mosquitto_disconnect", t.disconnect, r) &&
              resolve(handle, "mosquitto_loop_read", t.loop_read, r) &&
              resolve(handle, "mosquitto_loop_write", t.loop_write, r) &&
              resolve(handle, "mosquitto_loop_misc", t.loop_misc, r) &&
              resolve(handle, "mosquitto_socket", t.socket, r) &&
              resolve(handle, "mosquitto_want_write", t.want_write, r) &&
              resolve(handle, "mosquitto_strerror", t.strerror, r) &&
              resolve(handle, "mosquitto_connack_string", t.connack_string, r);
    if (!ok) return false;
    int rc = t.lib_init();
    if (rc != MOSQ_ERR_SUCCESS) {
        l.reason = t.strerror(rc);
        return false;
    }
    return true;
}

}  // namespace

const mosquitto_library* load_mosquitto(const char* soname, std::string& reason) {
    static std::once_flag once;
    loaded& l = state();
    std::call_once(once, [&] { l.ok = load(soname, l); });
    reason = l.reason;
    return l.ok ? &l.table : nullptr;
}

const mosquitto_library* loaded_mosquitto() {
    loaded& l = state();
    return l.ok ? &l.table : nullptr;
}

}  // namespace varnok
