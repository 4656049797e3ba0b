// The local enrollment file: the controller publishes a token there, and
// anything else someone planted at the path is refused without hanging the
// reader or filling memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "identity/enrollment_token.h"
#include "rt/rt_test_support.h"

namespace corvane {
namespace {

using test::TempDir;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LocalEnrollmentFile, TextFilesGiveTheTrimmedToken) {
    struct Case {
        const char* name;
        std::string content;
        std::string token;
    };
    const std::string token = "published-" + std::string(40, 'T');
    const Case cases[] = {
        {"token with surrounding white space", "  " + token + "\n", token},
        {"empty file", "", ""},
        {"only white space", " \n\t\r\n", ""},
        {"exactly at the limit", std::string(kLocalEnrollmentFileLimit - token.size(), ' ') + token, token},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "token";
        write_bytes(path, c.content);
        auto read = read_local_enrollment_file_blocking(path);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, c.token);
    }
}

// Runs the reader on its own thread; if it is still blocked after a generous
// bound, `unblock` frees it so that the test fails instead of hanging.
std::expected<std::string, IoError> read_or_unblock(const std::filesystem::path& path,
                                                    const std::function<void()>& unblock) {
    std::optional<std::expected<std::string, IoError>> result;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        result.emplace(read_local_enrollment_file_blocking(path));
        done = true;
    });
    const bool finished = rt::test::eventually([&] { return done.load(); });
    if (!finished) unblock();
    reader.join();
    EXPECT_TRUE(finished) << "the reader blocked";
    return std::move(*result);
}

TEST(LocalEnrollmentFile, WhatIsNotASmallRegularTextFileIsARefusal) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero_link = dir.path() / "zero-link";
    std::filesystem::create_symlink("/dev/zero", zero_link);
    const auto oversized = dir.path() / "oversized";
    write_bytes(oversized, std::string(kLocalEnrollmentFileLimit + 1, 'a'));
    const auto not_text = dir.path() / "not-text";
    write_bytes(not_text, "\xff\xfe token");
    const auto directory = dir.path() / "directory";
    std::filesystem::create_directory(directory);

    struct Case {
        const char* name;
        std::filesystem::path path;
        int code;
        std::string text;  // empty: only the code is checked
    };
    const Case cases[] = {
        {"missing file", dir.path() / "missing", ENOENT, "No such file or directory (os error 2)"},
        {"FIFO without a writer", fifo, 0, std::string(kLocalEnrollmentFileNotRegular)},
        {"link to /dev/zero", zero_link, ELOOP, ""},
        {"directory", directory, 0, std::string(kLocalEnrollmentFileNotRegular)},
        {"one byte over the limit", oversized, EFBIG, "local enrollment file too large"},
        {"not UTF-8", not_text, 0, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reader blocked in the FIFO's open is released by a writer.
        auto unblock = [&c] {
            const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        };
        auto read = read_or_unblock(c.path, unblock);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), c.code) << read.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(read.error().text(), c.text);
        }
    }
}

}  // namespace
}  // namespace corvane
