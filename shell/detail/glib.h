// The shell's helpers for GLib's C interfaces: the public owners
// (shell/glib_owners.h), C user data that owns a C++ value, and signal
// connections whose handlers end with their owner and never let an exception
// reach C.
#pragma once

#include <glib-object.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "shell/glib_owners.h"

namespace shell::detail {

using shell::BytesHandle;
using shell::CString;
using shell::ErrorHandle;
using shell::Handle;
using shell::Ref;
using shell::StrVector;
using shell::UriHandle;
using shell::VariantHandle;

// C user data that owns a C++ value: `make` gives the pointer to hand to C
// and `destroy` is its GDestroyNotify.
template <typename T>
struct UserData {
    static gpointer make(T value) { return new T(std::move(value)); }
    static T& from(gpointer data) { return *static_cast<T*>(data); }
    static void destroy(gpointer data) { delete static_cast<T*>(data); }
};

// Runs our code where C called it: whatever it throws is logged and ends
// here, since unwinding through GLib's frames ends the process.
template <typename Fn>
auto guarded(const char* where, std::invoke_result_t<Fn> fallback, Fn&& fn) noexcept -> std::invoke_result_t<Fn> {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        g_warning("%s failed: %s", where, e.what());
    } catch (...) {
        g_warning("%s failed", where);
    }
    return fallback;
}

template <typename Fn>
void guarded(const char* where, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        g_warning("%s failed: %s", where, e.what());
    } catch (...) {
        g_warning("%s failed", where);
    }
}

// A signal connection that ends with its owner, so no handler outlives the
// object it points into; it also ends quietly when the instance goes first.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        if (instance_) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept { take(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_) {
            g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
        }
        instance_ = nullptr;
    }

private:
    void take(SignalConnection& other) {
        if (other.instance_) g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
        instance_ = std::exchange(other.instance_, nullptr);
        id_ = other.id_;
        if (instance_) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

template <typename Signature>
struct SignalHandler;

// The C side of a connected handler: GLib passes the instance, the signal's
// arguments and the boxed handler, which GLib frees when it disconnects.
template <typename R, typename... Args>
struct SignalHandler<R(Args...)> {
    using Fallback = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::string where;
    std::function<R(Args...)> fn;
    Fallback fallback;

    static R call(Args... args, gpointer data) {
        auto& self = UserData<SignalHandler>::from(data);
        if constexpr (std::is_void_v<R>) {
            guarded(self.where.c_str(), [&] { self.fn(args...); });
        } else {
            return guarded(self.where.c_str(), self.fallback, [&] { return self.fn(args...); });
        }
    }
};

// Connects fn, of the signal's C signature without the trailing user data
// (instance first), for example `gboolean(GtkWidget*, GdkEvent*)`. When fn
// throws, the signal gets `fallback`.
template <typename Signature, typename Fn>
SignalConnection connect_signal(gpointer instance, const char* signal, Fn fn,
                                typename SignalHandler<Signature>::Fallback fallback = {}) {
    using Handler = SignalHandler<Signature>;
    gpointer data = UserData<Handler>::make(Handler{std::string("signal ") + signal, std::move(fn), fallback});
    auto notify = +[](gpointer data, GClosure*) { UserData<Handler>::destroy(data); };
    gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(&Handler::call), data, notify, GConnectFlags{});
    return SignalConnection(instance, id);
}

}  // namespace shell::detail
