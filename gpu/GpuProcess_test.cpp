// Behaviour that depends on the environment of the whole process: each case
// starts the probe program, which loads the built library by path.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ProbeResult {
    // Stays -1 when the probe can't be started or is ended by a signal, so it never looks like a
    // clean exit.
    int exit_code = -1;
    bool signalled = false;
    std::string output;
    std::map<std::string, std::string> values;
    // The placeholder tells a key that was never printed from one printed with an empty value,
    // which some tests expect.
    std::string get(const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? std::string("<missing>") : it->second;
    }
};

// Runs the probe with the test's environment, minus the library's own
// variables, plus the given settings; stdout and stderr are captured.
ProbeResult run_probe(const std::string& scenario,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    // Owns the strings that envp points into, so it must be complete before the pointers are taken
    // and must outlive the spawn call.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        // A match at position 0 is a prefix test. Dropping these variables keeps the developer's
        // own device, precision or driver settings from changing a test's outcome.
        if (v.rfind("VEXO_VULKAN_", 0) == 0 || v.rfind("VEXO_GPU_", 0) == 0 ||
            v.rfind("VK_ICD_FILENAMES=", 0) == 0)
            continue;
        vars.push_back(v);
    }
    for (const auto& kv : env) vars.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/vexo_gpu_probe_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams go to the same open file and share its offset, so they append instead of
    // overwriting each other. A file, unlike a pipe, can't fill up and block the child while the
    // parent waits for it.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    std::string probe = VEXO_GPU_PROBE_PATH, lib = VEXO_GPU_LIBRARY_PATH;
    std::vector<char*> argv = {probe.data(), lib.data(), const_cast<char*>(scenario.c_str()), nullptr};
    pid_t pid = 0;
    ProbeResult r;
    // posix_spawn returns its error number directly. When it isn't 0 there is no child to wait
    // for, and the result keeps its failure defaults.
    int rc = posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
    if (rc == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.signalled = WIFSIGNALED(status);
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Read by name after the child has ended, when the output is complete; the file is removed
    // once its text is in memory.
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    r.output = ss.str();
    unlink(tmpl);
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign, so a value may contain more of them. A repeated key
        // keeps its last value, and lines without the sign, such as loader messages, remain in
        // output alone.
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// True when the software device answers; otherwise the calling test skips.
bool device_available(std::string& why) {
    // Kept for the whole test process, so the probe for a device runs once: -1 is not yet asked, 0
    // no driver, 1 working, 2 present but failing.
    static int state = -1;
    static std::string reason;
    if (state < 0) {
        ProbeResult r = run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "0"}});
        state = r.get("selftest1") == "1" ? 1 : 0;
        reason = r.get("error1_text");
        // Code -40 means that no device could be reached. Anything else, including a crash that
        // leaves the key missing, counts as available, so that the tests run and fail instead of
        // being skipped.
        if (!state && r.get("error1_code") != "-40")
            state = 2;  // a device that fails is a failure, not a skip
    }
    why = reason;
    return state != 0;
}

// A macro, since GTEST_SKIP returns from the function it stands in; inside a helper it would leave
// the helper and let the test go on. The do-while makes it a single statement.
#define REQUIRE_DEVICE()                                                                         \
    do {                                                                                         \
        std::string why;                                                                         \
        if (!device_available(why)) GTEST_SKIP() << "no Vulkan driver on this machine: " << why; \
    } while (0)

void expect_clean_exit(const ProbeResult& r) {
    EXPECT_FALSE(r.signalled) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The marker is checked besides the exit code, so a probe that stops early with code 0 fails
    // too. The output is attached to each check because the child's messages are visible nowhere
    // else.
    EXPECT_EQ(r.get("done"), "1") << r.output;
}

TEST(GpuProcess, LoadAndUnloadWithoutUse) {
    // Needs no device, so this runs on every machine and shows that loading alone doesn't depend
    // on a driver.
    ProbeResult r = run_probe("load", {});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("abi"), "1");
}

TEST(GpuProcess, UseUnloadLoadAgainAndExit) {
    REQUIRE_DEVICE();
    ProbeResult r = run_probe("reload", {{"VEXO_VULKAN_DEVICE", "0"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "1") << r.output;
    EXPECT_EQ(r.get("selftest2"), "1") << r.output;
    EXPECT_EQ(r.get("unloaded"), "1") << r.output;
    // Exit with the context and plan alive, twice in a row.
    for (int i = 0; i < 2; ++i) expect_clean_exit(run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "0"}}));
}

TEST(GpuProcess, NoDriverFailsTheSameWayEachTime) {
    // The loader is pointed at a driver manifest that doesn't exist, so the test behaves the same
    // on machines that do have a GPU.
    ProbeResult r = run_probe(
        "selftest2", {{"VK_ICD_FILENAMES", "/nonexistent/vexo_no_icd.json"}, {"VEXO_VULKAN_DEVICE", "0"}});
    expect_clean_exit(r);
    // Without the loader itself the first check already fails; either way the
    // second attempt repeats the first.
    std::string text = r.get("error1_text");
    if (text != "Vulkan loader (libvulkan.so.1) not found") {
        EXPECT_EQ(text, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
    }
    for (const char* i : {"1", "2"}) {
        EXPECT_EQ(r.get(std::string("selftest") + i), "0");
        EXPECT_EQ(r.get(std::string("error") + i + "_code"), "-40");
        EXPECT_EQ(r.get(std::string("error") + i + "_text"), text);
    }
    EXPECT_EQ(r.get("desc1"), "");
    // The failure value of vg_get_precision: without a context no precision can be resolved.
    EXPECT_EQ(r.get("precision"), "-1");
}

TEST(GpuProcess, DeviceIndexFromEnvironment) {
    REQUIRE_DEVICE();
    // Index 7 relies on the machine having fewer than eight Vulkan devices.
    ProbeResult r = run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "7"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("error1_code"), "-40");
    EXPECT_EQ(r.get("error1_text"), "VEXO_VULKAN_DEVICE index out of range");
    r = run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "llvmpipe"}});
    EXPECT_EQ(r.get("error1_code"), "-40");
    EXPECT_EQ(r.get("error1_text"), "VEXO_VULKAN_DEVICE is not a device index: \"llvmpipe\"");
    // Unset: a machine with only a CPU implementation has no suitable GPU.
    r = run_probe("selftest", {});
    expect_clean_exit(r);
    // With a real GPU the automatic choice succeeds and there is nothing more to check. Otherwise
    // the text is compared by its beginning, because the reasons of rejected devices may follow.
    if (r.get("selftest1") != "1") {
        EXPECT_EQ(r.get("error1_code"), "-41");
        EXPECT_EQ(r.get("error1_text").rfind("No suitable Vulkan GPU", 0), 0u) << r.output;
    }
}

TEST(GpuProcess, HiddenFp64RunsSinglePrecision) {
    REQUIRE_DEVICE();
    ProbeResult r = run_probe("fft", {{"VEXO_VULKAN_DEVICE", "0"}, {"VEXO_VULKAN_NO_FP64", "1"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "1") << r.output;
    EXPECT_NE(r.get("desc1").find("(Vulkan, FP32)"), std::string::npos) << r.output;
    // 1 stands for FP32 and 0 for FP64, as the last check of this test shows.
    EXPECT_EQ(r.get("precision"), "1");
    double rel = std::atof(r.get("fft_rel").c_str());
    EXPECT_GE(rel, 0.0);
    // Single precision resolves about 1.2e-7, so 1e-5 leaves room for rounding that builds up over
    // the passes. A NaN would fail both comparisons.
    EXPECT_LT(rel, 1e-5);
    std::printf("fp32 (FP64 hidden) 16 x 9 relative error: %s\n", r.get("fft_rel").c_str());
    EXPECT_EQ(r.get("project_rc"), "0") << r.output;
    EXPECT_LT(std::atof(r.get("project_dev").c_str()), 1e-5) << r.output;

    // Forcing FP64 there fails at the pipeline.
    r = run_probe(
        "selftest",
        {{"VEXO_VULKAN_DEVICE", "0"}, {"VEXO_VULKAN_NO_FP64", "1"}, {"VEXO_GPU_PRECISION", "fp64"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "0");
    // The explicit request isn't quietly lowered to FP32: the caller gets an error and has to
    // choose.
    EXPECT_EQ(r.get("error1_code"), "-54");
    EXPECT_EQ(r.get("error1_text"), "GPU without FP64 shader support (shaderFloat64): use FP32");

    // Only "1" hides FP64.
    r = run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "0"}, {"VEXO_VULKAN_NO_FP64", "yes"}});
    EXPECT_EQ(r.get("selftest1"), "1");
    EXPECT_EQ(r.get("precision"), "0");
}

TEST(GpuProcess, PrecisionVariable) {
    REQUIRE_DEVICE();
    ProbeResult r = run_probe("fft", {{"VEXO_VULKAN_DEVICE", "0"}, {"VEXO_GPU_PRECISION", "fp32"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "1") << r.output;
    EXPECT_NE(r.get("desc1").find("(Vulkan, FP32)"), std::string::npos);
    EXPECT_EQ(r.get("precision"), "1");
    r = run_probe("fft", {{"VEXO_VULKAN_DEVICE", "0"}, {"VEXO_GPU_PRECISION", "Fp32"}});
    // The value is case-sensitive: "Fp32" isn't recognised and the device's default, FP64, stays
    // in force. The 1e-12 limit below confirms it by result, being far out of reach for single
    // precision.
    EXPECT_NE(r.get("desc1").find("(Vulkan, FP64)"), std::string::npos) << r.output;
    EXPECT_LT(std::atof(r.get("fft_rel").c_str()), 1e-12);
}

TEST(GpuProcess, ValidationLayerReportsNothing) {
    REQUIRE_DEVICE();
    const char* manifests[] = {"/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json",
                               "/etc/vulkan/explicit_layer.d/VkLayer_khronos_validation.json",
                               "/usr/local/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json"};
    bool found = false;
    // A readable manifest in one of the usual places is taken as proof that the layer is
    // installed. Without this check a missing layer would show up as a failure further down.
    for (const char* m : manifests) found = found || access(m, R_OK) == 0;
    if (!found) GTEST_SKIP() << "the Khronos validation layer is not installed";
    // Synchronisation checks too, and the loader's confirmation that the layer is in.
    ProbeResult r = run_probe(
        "fft", {{"VEXO_VULKAN_DEVICE", "0"},
                {"VEXO_VULKAN_VALIDATION", "1"},
                {"VK_LOADER_DEBUG", "layer"},
                {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "1") << r.output;
    EXPECT_EQ(r.get("project_rc"), "0") << r.output;
    EXPECT_LT(std::atof(r.get("project_dev").c_str()), 1e-12) << r.output;
    // Guards the searches below: if the layer had not been loaded, its silence would prove
    // nothing. The loader's debug messages reach the captured output and name it.
    EXPECT_NE(r.output.find("VK_LAYER_KHRONOS_validation"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Validation Error"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("VUID-"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SYNC-HAZARD"), std::string::npos) << r.output;
}

TEST(GpuProcess, MissingValidationLayerIsIgnored) {
    REQUIRE_DEVICE();
    // No layer can be found on an empty layer path: the instance is made without it.
    ProbeResult r = run_probe("selftest", {{"VEXO_VULKAN_DEVICE", "0"},
                                           {"VEXO_VULKAN_VALIDATION", "1"},
                                           {"VK_LOADER_DEBUG", "layer"},
                                           {"VK_LAYER_PATH", "/nonexistent"}});
    expect_clean_exit(r);
    EXPECT_EQ(r.get("selftest1"), "1") << r.output;
    // The loader's debug output would contain this line if the layer had been found after all, in
    // which case the test would not have exercised the fallback.
    EXPECT_EQ(r.output.find("Insert instance layer \"VK_LAYER_KHRONOS_validation\""), std::string::npos)
        << r.output;
}

}  // namespace
