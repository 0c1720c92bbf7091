// A run-time loaded shared library (dlopen). FFTW, LibRaw and the GPU libraries each sit
// behind a small wrapper over this class; nothing of them is linked.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

namespace vexo {

class TDynLib {
  public:
    TDynLib() = default;
    TDynLib(const TDynLib&) = delete;
    TDynLib& operator=(const TDynLib&) = delete;
    TDynLib(TDynLib&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), name_(std::move(o.name_)) {}
    TDynLib& operator=(TDynLib&& o) noexcept {
        if (this != &o) {
            Close();
            handle_ = std::exchange(o.handle_, nullptr);
            name_ = std::move(o.name_);
        }
        return *this;
    }
    ~TDynLib() { Close(); }

    // Tries the candidates in order; true when one opened. error names the last failure.
    bool Open(const std::vector<std::string>& candidates, std::string& error,
              int flags = RTLD_NOW | RTLD_LOCAL) {
        Close();
        error.clear();
        for (const auto& c : candidates) {
            dlerror();
            if (void* h = dlopen(c.c_str(), flags)) {
                handle_ = h;
                name_ = c;
                return true;
            }
            const char* e = dlerror();
            error = e ? e : ("cannot load " + c);
        }
        if (candidates.empty()) error = "no library candidates";
        return false;
    }
    void Close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
        name_.clear();
    }
    bool IsOpen() const { return handle_ != nullptr; }
    const std::string& Name() const { return name_; }

    // The exported symbol as a function pointer, or nullptr.
    template <class Fn>
    Fn Symbol(const char* name) const {
        if (!handle_) return nullptr;
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }

  private:
    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace vexo
