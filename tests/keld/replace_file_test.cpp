// Durable atomic file replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "keld/replace_file.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a folder named after the process id, cleared before use so leftovers from an
// earlier run cannot change results, and removed afterwards.
class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("replace_file_" + std::to_string(getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string path(const std::string& name) const { return (m_folder / name).string(); }

    static std::string content(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_folder;
};

TEST_F(ReplaceFileTest, CreatesThenReplacesWholeContentAndLeavesNoTemporary) {
    const std::string target = path("state");
    // The second content is shorter than the first, so any remnant of the old bytes would show.
    ASSERT_EQ(replace_file(target, std::string("first version, longer than the second\n"), 0600), 0);
    EXPECT_EQ(content(target), "first version, longer than the second\n");
    ASSERT_EQ(replace_file(target, std::string("second\n"), 0600), 0);
    EXPECT_EQ(content(target), "second\n") << "the old, longer content leaves nothing behind";
    // The temporary's name is derived from the target, and a successful replace leaves no
    // temporary behind.
    EXPECT_FALSE(fs::exists(replace_file_temporary(target)));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The pointer-and-length form with a null pointer and length 0 writes an empty file.
    ASSERT_EQ(replace_file(target, nullptr, 0, 0600), 0);
    EXPECT_EQ(content(target), "") << "an empty content is a content too";
}

TEST_F(ReplaceFileTest, FailuresNameTheStepAndKeepThePreviousContent) {
    struct Case {
        const char* what;
        std::string target;
        ReplaceStep step;
    };
    // A target that is a non-empty folder cannot be renamed onto; a temporary path that is a
    // folder cannot be opened; a missing folder cannot hold the temporary file.
    fs::create_directories(path("busy/inside"));
    // The folder blocked+ sits where the case for target "blocked" expects its temporary file,
    // which is why that open fails.
    fs::create_directories(path("blocked+"));
    const Case cases[] = {
        {"missing folder", path("nowhere/state"), ReplaceStep::open},
        {"temporary path taken by a folder", path("blocked"), ReplaceStep::open},
        {"target is a non-empty folder", path("busy"), ReplaceStep::rename},
        {"empty path", "", ReplaceStep::open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplaceFailure failure;
        // errno is cleared first, so a nonzero value afterwards shows replace_file set it.
        errno = 0;
        EXPECT_EQ(replace_file(c.target, std::string("new"), 0644, &failure), -1);
        EXPECT_EQ(failure.step, c.step);
        EXPECT_NE(failure.error, 0);
        EXPECT_NE(errno, 0);
        EXPECT_STRNE(replace_step_text(failure.step), "");
    }
    // The failed rename left the non-empty target folder and its contents in place.
    EXPECT_TRUE(fs::is_directory(path("busy/inside"))) << "a failed rename leaves the target alone";
}

}  // namespace
