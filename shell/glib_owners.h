// Owners for GLib and GObject resources, for every part of the application
// that calls a GLib-based C library: a move-only handle freed by a given
// function, and a counted GObject reference taken in a way that is spelled out.
#pragma once

#include <glib-object.h>

#include <utility>

namespace shell {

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

}  // namespace shell
