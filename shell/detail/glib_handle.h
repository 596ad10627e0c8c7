// Owners for GLib and GObject resources, so no code path leaks or double-frees.
#pragma once

#include <glib-object.h>

#include <utility>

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
        // The other handle is emptied before the old pointer is freed, so the two never own the
        // same pointer.
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }

    // Frees the held pointer first and then takes over the new one, so the argument must not be
    // the pointer already held.
    void reset(T* adopted = nullptr) {
        if (ptr_) Free(ptr_);
        ptr_ = adopted;
    }
    T* get() const { return ptr_; }
    // Gives ownership to the caller, who must free the pointer; the destructor then finds null and
    // does nothing.
    T* release() { return std::exchange(ptr_, nullptr); }
    T** out() {  // for C out-parameters
        // The C function overwrites the pointer without freeing it, so the old value has to go
        // first.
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

// Counted reference to a GObject. Adopting a reference is explicit; `borrow`
// takes a new one (sinking a floating reference).
template <typename T>
class Ref {
public:
    Ref() = default;
    // Leaves the count alone: the caller must own a reference, which this object drops later.
    static Ref adopt(T* owned) { return Ref(owned); }
    // A floating reference is taken over with the count unchanged; an object that is not floating
    // gains one reference. Null gives an empty Ref.
    static Ref borrow(T* unowned) { return Ref(unowned ? static_cast<T*>(g_object_ref_sink(unowned)) : nullptr); }
    Ref(const Ref& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
    Ref& operator=(const Ref& other) {
        // The copy takes its reference before the move assignment drops the old one.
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

// A signal connection that ends with its owner, so no handler outlives the
// object it points into.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        // GObject sets instance_ to null when the instance goes away, which tells disconnect that
        // no handler is left to remove. The instance must be a live GObject here.
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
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
            // Without this, GObject would later write null through the address of a member that
            // may no longer exist.
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
        }
        instance_ = nullptr;
    }

private:
    // Expects this object to hold no connection, which is why move assignment disconnects first.
    // The weak pointer is registered under the member's own address, so a move must unregister the
    // old address and register the new one.
    void take(SignalConnection& other) {
        if (other.instance_) g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
        instance_ = std::exchange(other.instance_, nullptr);
        id_ = other.id_;
        if (instance_) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace shell::detail
