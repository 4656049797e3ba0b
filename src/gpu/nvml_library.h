// The NVIDIA Management Library opened at run time: one handle with every
// entry point of nvml_api.h resolved by name, and the one table from return
// code to text. Shared by the GPU backend and the Xid listener, each of which
// opens and initialises its own handle.
#pragma once

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "gpu/nvml_api.h"

namespace corvane::nvml {

// The text of a return code.
std::string return_text(Return code);

// The dynamic loader's last error, or `fallback` when it has none.
std::string loader_error(std::string_view fallback);

// One resolved entry point, or the loader's reason it is missing.
template <class F>
struct Entry {
    F* fn = nullptr;
    std::string missing;
};

// One opened copy of the library: the handle plus every entry point by name.
struct Library {
    void* handle = nullptr;
#define CORVANE_NVML_ENTRY_MEMBER(name, type) Entry<fn::name> name;
    CORVANE_NVML_ENTRY_POINTS(CORVANE_NVML_ENTRY_MEMBER)
#undef CORVANE_NVML_ENTRY_MEMBER

    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (handle) ::dlclose(handle);
    }

    void resolve() {
#define CORVANE_NVML_ENTRY_RESOLVE(entry, type) resolve_one(entry, #entry);
        CORVANE_NVML_ENTRY_POINTS(CORVANE_NVML_ENTRY_RESOLVE)
#undef CORVANE_NVML_ENTRY_RESOLVE
    }

private:
    template <class F>
    void resolve_one(Entry<F>& entry, const char* name) {
        ::dlerror();
        void* symbol = ::dlsym(handle, name);
        if (symbol) {
            entry.fn = reinterpret_cast<F*>(symbol);
        } else {
            entry.missing = loader_error(fmt::format("undefined symbol: {}", name));
        }
    }
};

// The raw return code, or the text of a missing entry point.
template <class F, class... A>
std::expected<Return, std::string> raw_call(const Entry<F>& entry, A... args) {
    if (!entry.fn) return std::unexpected(fmt::format("function symbol failed to load: {}", entry.missing));
    return entry.fn(args...);
}

template <class F, class... A>
std::expected<void, std::string> call(const Entry<F>& entry, A... args) {
    auto r = raw_call(entry, args...);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r != NVML_SUCCESS) return std::unexpected(return_text(*r));
    return {};
}

// A NUL-terminated text the library wrote into `buffer`; nothing when it is
// not terminated inside the buffer or not UTF-8 (the wire carries UTF-8 only).
template <std::size_t N>
std::optional<std::string> c_text(const std::array<char, N>& buffer) {
    const auto* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', N));
    if (!end) return std::nullopt;
    std::string text(buffer.data(), end);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

template <std::size_t N, class F>
std::optional<std::string> read_text(const Entry<F>& entry, Device device) {
    std::array<char, N> buffer{};
    if (!call(entry, device, buffer.data(), static_cast<unsigned int>(N))) return std::nullopt;
    return c_text(buffer);
}

// dlopen of `name` with every entry point resolved (missing ones keep the
// loader's reason); the loader's text when the library does not open. Does
// not initialise it.
// Blocking: loads a shared object.
std::expected<std::unique_ptr<Library>, std::string> open_library_blocking(const std::string& name);

}  // namespace corvane::nvml
