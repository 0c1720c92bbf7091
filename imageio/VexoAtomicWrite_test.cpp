/*
 * Exercises WriteFileAtomic and its throwing variant on real files. Each test makes its own folder
 * under the system's temporary directory, writes through the function and then inspects the folder
 * by ordinary means, so it sees what another program would see. The cases cover plain replacement,
 * refused writes, links and devices, and a writer killed part way. Writes that later checks build
 * on use ASSERT_TRUE, which ends the test at once, while the checks themselves use EXPECT and let
 * the rest run.
 */
#include "VexoAtomicWrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VexoTypes.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

fs::path TempDir(const char* name) {
    // The process id keeps simultaneous runs apart. Removing the folder before creating it matters
    // because FileCount expects to start from an empty one.
    fs::path d =
        fs::temp_directory_path() / ("vexo_atomic_" + std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string ReadFile(const fs::path& p) {
    // A missing file reads as an empty string, just like an empty file, so tests that care about
    // the difference also ask fs::exists.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t FileCount(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

TEST(AtomicWrite, CreatesAndReplacesWholeFileWithoutLeftovers) {
    const fs::path dir = TempDir("replace");
    const fs::path file = dir / "out.txt";
    std::string err;
    // The length is given because the text holds a zero byte: 5 + 1 + 7 = 13 bytes. Without it the
    // string would end after "first".
    ASSERT_TRUE(WriteFileAtomic(file.string(), std::string("first\0version", 13), err)) << err;
    EXPECT_EQ(ReadFile(file), std::string("first\0version", 13));
    ASSERT_TRUE(WriteFileAtomic(file.string(), "2", err)) << err;
    EXPECT_EQ(ReadFile(file), "2") << "a shorter content leaves no tail of the old one";
    // With no data the write loop does not run at all, yet the file is still created and renamed
    // into place.
    ASSERT_TRUE(WriteFileAtomic(file.string(), "", err)) << err;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(FileCount(dir), 1u) << "no temporary file stays behind";

    // A private file stays private when it is replaced.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WriteFileAtomic(file.string(), "private", err)) << err;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A temporary file left by a write that was killed does not block the next one.
    std::ofstream(AtomicTempName(file.string()), std::ios::binary) << "half of a";
    ASSERT_TRUE(WriteFileAtomic(file.string(), "whole", err)) << err;
    EXPECT_EQ(ReadFile(file), "whole");
    EXPECT_FALSE(fs::exists(AtomicTempName(file.string())));
    fs::remove_all(dir);
}

TEST(AtomicWrite, FailureKeepsPreviousFileAndNamesTheTarget) {
    const fs::path dir = TempDir("fail");
    const fs::path file = dir / "wavefront.wft";
    std::string err;
    ASSERT_TRUE(WriteFileAtomic(file.string(), "good", err)) << err;

    // The temporary file cannot be created: a folder of its name is in the way (and kept).
    fs::create_directories(dir / "wavefront.wft.tmp" / "keep");
    // Only a non-folder is unlinked beforehand, so the exclusive open meets the folder and fails
    // before the target is touched.
    EXPECT_FALSE(WriteFileAtomic(file.string(), "new", err));
    // rfind with position 0 tests for a prefix; the system's reason after the colon is left open
    // because its wording varies.
    EXPECT_EQ(err.rfind("cannot write " + file.string() + ":", 0), 0u) << err;
    EXPECT_EQ(err.find(".tmp"), std::string::npos) << "the message names the file the user chose: " << err;
    EXPECT_EQ(ReadFile(file), "good");
    EXPECT_TRUE(fs::exists(dir / "wavefront.wft.tmp" / "keep"));
    fs::remove_all(dir / "wavefront.wft.tmp");

    // A folder in the target's place is not replaced.
    fs::create_directories(dir / "folder.txt");
    // The type check comes before the temporary file is opened, hence no folder.txt.tmp
    // afterwards.
    EXPECT_FALSE(WriteFileAtomic((dir / "folder.txt").string(), "x", err));
    EXPECT_EQ(err, "cannot replace " + (dir / "folder.txt").string() + ": it is a folder");
    EXPECT_FALSE(fs::exists(dir / "folder.txt.tmp"));

    // A missing folder is not created.
    const fs::path nowhere = dir / "no such folder" / "x.txt";
    EXPECT_FALSE(WriteFileAtomic(nowhere.string(), "x", err));
    EXPECT_EQ(err.rfind("cannot write " + nowhere.string() + ":", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));

    EXPECT_THROW(WriteFileAtomicOrThrow(nowhere.string(), "x"), EVexoError);
    EXPECT_FALSE(WriteFileAtomic("", "x", err));
    fs::remove_all(dir);
}

TEST(AtomicWrite, LinkIsReplacedAtItsTargetAndDevicesAreRefused) {
    const fs::path dir = TempDir("link");
    const fs::path real = dir / "real.txt";
    const fs::path link = dir / "link.txt";
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    std::string err;
    // The temporary file is made beside real.txt and renamed over it, so link.txt still points to
    // the same name.
    ASSERT_TRUE(WriteFileAtomic(link.string(), "new", err)) << err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "new");
    if (fs::exists("/dev/null")) {
        EXPECT_FALSE(WriteFileAtomic("/dev/null", "x", err));
        EXPECT_EQ(err, "cannot replace /dev/null: not a regular file");
        EXPECT_FALSE(fs::exists("/dev/null.tmp"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    fs::remove_all(dir);
}

// A process killed at any moment of a write leaves either the old file or the new one, whole.
TEST(AtomicWrite, KillDuringWriteLeavesOldOrNewFileWhole) {
    const fs::path dir = TempDir("kill");
    const fs::path file = dir / "wavefront.wft";
    const std::string oldText = "old and good\n";
    // 32 MiB take long enough to write that a kill can land inside the write; the delays below aim
    // at different moments, and either outcome passes.
    const std::string newText(32u * 1024 * 1024, 'n');
    for (int delayMs : {0, 5, 30}) {
        std::string err;
        ASSERT_TRUE(WriteFileAtomic(file.string(), oldText, err)) << err;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves by _exit so that it runs none of the exit handlers and flushes none of
        // the buffers inherited from the test program.
        if (child == 0) {
            std::string e;
            WriteFileAtomic(file.string(), newText, e);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        ::kill(child, SIGKILL);
        // Waiting makes sure the child is gone before the file is read. Its status is not checked,
        // since it may have finished before the signal.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = ReadFile(file);
        EXPECT_TRUE(now == oldText || now == newText)
            << "after " << delayMs << " ms: " << now.size() << " bytes";
        // A temporary file the killed writer left does not block the next write.
        ASSERT_TRUE(WriteFileAtomic(file.string(), oldText, err)) << err;
    }
    fs::remove_all(dir);
}
