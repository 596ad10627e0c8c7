// Owners for the GLib resources of the services: a move-only handle with its
// free function, and a counted reference to a GObject.
#pragma once

#include <glib-object.h>

#include <utility>

namespace shell::detail {

template <typename T, auto Free>
class Owned {
public:
    Owned() = default;
    explicit Owned(T value) : value_(value) {}
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, T{}));
        return *this;
    }
    ~Owned() { reset(); }

    T get() const { return value_; }
    T* out() { reset(); return &value_; }  // for C out-parameters
    explicit operator bool() const { return value_ != T{}; }
    void reset(T value = T{}) {
        if (value_ != T{}) Free(value_);
        value_ = value;
    }

private:
    T value_{};
};

using ErrorOwner = Owned<GError*, g_error_free>;
using StringOwner = Owned<gchar*, g_free>;
using VariantOwner = Owned<GVariant*, g_variant_unref>;

// A strong reference; adopting and sharing a borrowed pointer are explicit.
template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    static ObjectRef adopt(T* object) { return ObjectRef(object); }
    static ObjectRef share(T* object) {
        if (object) g_object_ref(object);
        return ObjectRef(object);
    }
    // Takes ownership of a floating reference, or adds one to a plain object.
    static ObjectRef sink(T* object) {
        if (object) g_object_ref_sink(object);
        return ObjectRef(object);
    }
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~ObjectRef() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_) g_object_unref(std::exchange(object_, nullptr));
    }

private:
    explicit ObjectRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace shell::detail
