// The shell's helpers for GLib's C interfaces: owners for GLib and GObject
// resources, C user data that owns a C++ value, and signal connections whose
// handlers end with their owner and never let an exception reach C.
#pragma once

#include <glib-object.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace shell::detail {

// Move-only owner of a pointer released by Free.
template <typename T, auto Free>
class Handle {
public:
    Handle() = default;
    explicit Handle(T* adopted) : ptr_(adopted) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }

    void reset(T* adopted = nullptr) {
        if (ptr_) Free(ptr_);
        ptr_ = adopted;
    }
    T* get() const { return ptr_; }
    T* release() { return std::exchange(ptr_, nullptr); }
    T** out() {  // for C out-parameters
        reset();
        return &ptr_;
    }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

using CString = Handle<gchar, g_free>;
using StrVector = Handle<gchar*, g_strfreev>;
using ErrorHandle = Handle<GError, g_error_free>;
using BytesHandle = Handle<GBytes, g_bytes_unref>;
using VariantHandle = Handle<GVariant, g_variant_unref>;
using UriHandle = Handle<GUri, g_uri_unref>;

// A counted reference to a GObject. How it is taken is always spelled out:
// `adopt` a reference the caller owns, `ref` an object it only borrows, or
// `sink` a new floating object (a widget) to own it.
template <typename T>
class Ref {
public:
    Ref() = default;
    static Ref adopt(T* owned) { return Ref(owned); }
    static Ref ref(T* borrowed) { return Ref(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr); }
    static Ref sink(T* floating) { return Ref(floating ? static_cast<T*>(g_object_ref_sink(floating)) : nullptr); }
    Ref(const Ref& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
    Ref& operator=(const Ref& other) {
        if (this != &other) *this = Ref(other);
        return *this;
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (ptr_) g_object_unref(ptr_);
        ptr_ = nullptr;
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Ref(T* owned) : ptr_(owned) {}
    T* ptr_ = nullptr;
};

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
