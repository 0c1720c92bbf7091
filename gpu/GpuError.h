// Error type, per-thread last error and the guard that keeps exceptions from
// crossing the C interface.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo::gpu {

// Error codes of the C interface.
constexpr int kErrGeneric = -1;
constexpr int kErrBadArguments = -2;
constexpr int kErrNoVulkan = -40;
constexpr int kErrNoSuitableDevice = -41;
constexpr int kErrNoFp64 = -54;
constexpr int kErrUnsupportedSize = -60;
constexpr int kErrSelfTest = -70;
constexpr int kErrVulkanBase = 3000;
constexpr int kErrNoMemoryType = 3002;

class Error : public std::runtime_error {
  public:
    Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// The calling thread's last error. The text lives in a fixed buffer so the
// thread-local record needs no destructor (which would pin the library in
// memory after dlclose).
struct LastError {
    int code = 0;
    char text[1024] = {};
};

LastError& last_error();
void set_last_error(int code, const std::string& text);
void clear_last_error();
std::string last_error_text();

// Copies text into a caller buffer: cut to len - 1 bytes, always terminated.
void copy_text_to(const std::string& text, char* buf, int len);

// Name of a VkResult value ("unknown VkResult" for others).
const char* vk_result_name(int32_t result);
// Throws the Error of a failed Vulkan call: code 3000 + |result|.
[[noreturn]] void throw_vk_error(int32_t result, const std::string& label);
// Throws when result is not VK_SUCCESS.
inline void check_vk(int32_t result, const std::string& label) {
    if (result != 0) throw_vk_error(result, label);
}

// Runs body with the calling thread's last error reset first; any exception
// becomes the last error, and failValue (or the Error's code when failValue
// is kFailWithCode) is returned.
constexpr int kFailWithCode = INT32_MIN;
template <class F>
int guarded(F&& body, int failValue) noexcept {
    clear_last_error();
    int code;
    try {
        return body();
    } catch (const Error& e) {
        code = e.code() != 0 ? e.code() : kErrGeneric;
        set_last_error(code, e.what());
    } catch (const std::exception& e) {
        code = kErrGeneric;
        set_last_error(code, e.what());
    } catch (...) {
        code = kErrGeneric;
        set_last_error(code, "unknown error");
    }
    return failValue == kFailWithCode ? code : failValue;
}

}  // namespace vexo::gpu
