#pragma once
// GVariant values as BlueZ's objects carry them: owned references, property
// maps, and readers that give nothing for a value of another type.

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/glib_owned.hpp"

namespace corvane::bluez {
// An owned reference to a GVariant.
class Var {
  public:
    Var() = default;
    explicit Var(GVariant* v) : v_(v ? g_variant_ref_sink(v) : nullptr) {}
    Var(const Var& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    Var(Var&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Var& operator=(Var o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~Var() {
        if (v_) g_variant_unref(v_);
    }
    GVariant* get() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }

  private:
    GVariant* v_ = nullptr;
};

using Props = std::map<std::string, Var>;

// The remote error's message without its D-Bus prefix.
std::string error_text(GError* error);
// The D-Bus error name of a remote error, or the empty text.
std::string remote_error_name(GError* error);

Props read_props(GVariant* dict);
std::optional<std::string> var_string(const Var& v);  // a string or an object path
std::optional<bool> var_bool(const Var& v);
std::vector<std::string> var_strings(const Var& v);
Bytes var_bytes(const Var& v);
GVariant* bytes_variant(const Bytes& value);  // floating

// A UUID as the page sees it: the usual 36-character form where it parses,
// else the text in lower case.
std::string uuid_text(const std::string& raw);

// `path` lies below `parent` in the object tree.
bool under(const std::string& path, const std::string& parent);

}  // namespace corvane::bluez
