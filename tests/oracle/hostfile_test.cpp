// The fltiff command's host file block: reads, seeks and tells over a real
// file and over memory, and opens of a second file that stay inside the
// reference file's folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostfile.h"

namespace {

std::string TempDir() {
    char tmpl[] = "/tmp/fltiff-hostfile-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

void WriteFile(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

struct Files : ::testing::Test {
    std::string dir = TempDir();
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
        WriteFile(dir + "/sub/ref.tif", "0123456789");
        WriteFile(dir + "/sub/other.tif", "abc");
        WriteFile(dir + "/outside.tif", "secret");
    }
    void TearDown() override {
        for (const char *f : {"/sub/ref.tif", "/sub/other.tif", "/outside.tif"}) unlink((dir + f).c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
};

// Both kinds of block answer alike: counts, short reads at the end, seeks
// from the start, the current place and the end, and tells.
TEST_F(Files, ReadSeekTellOverFileAndMemory) {
    std::string err;
    HIOFILE blocks[2] = {hostkit::OpenHostFile(dir + "/sub/ref.tif", &err),
                         hostkit::MemoryHostFile({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'})};
    for (HIOFILE h : blocks) {
        ASSERT_NE(h, nullptr) << err;
        char buf[16] = {};
        uint32_t got = 99, pos = 0;
        EXPECT_EQ(h->pRead(h, buf, 4, &got), 0);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(std::string(buf, 4), "0123");
        EXPECT_EQ(h->pSeek(h, 2, -3), 0);
        EXPECT_EQ(h->pTell(h, &pos), 0);
        EXPECT_EQ(pos, 7u);
        EXPECT_EQ(h->pRead(h, buf, 16, &got), 0);
        EXPECT_EQ(got, 3u);  // short at the end
        EXPECT_NE(h->pRead(h, buf, 1, &got), 0);
        EXPECT_EQ(got, 0u);  // the count is set on failure too
        EXPECT_EQ(h->pSeek(h, 0, 1), 0);
        EXPECT_EQ(h->pSeek(h, 1, 2), 0);
        EXPECT_EQ(h->pTell(h, &pos), 0);
        EXPECT_EQ(pos, 3u);
        EXPECT_NE(h->pSeek(h, 0, -1), 0);
        hostkit::CloseHostFile(h);
    }
}

// A second file is looked up by its base name in the reference file's
// folder only; plain names, folders and ".." are refused.
TEST_F(Files, RelativeOpenStaysInTheFolder) {
    std::string err;
    HIOFILE ref = hostkit::OpenHostFile(dir + "/sub/ref.tif", &err);
    ASSERT_NE(ref, nullptr) << err;
    struct Case {
        uint32_t type;
        const char *name;
        bool opens;
    } cases[] = {
        {IOTYPE_SECONDARY, "other.tif", true},
        {IOTYPE_SECONDARY, "x/y\\other.tif", true},       // only the base name counts
        {IOTYPE_SECONDARY, "c:other.tif", true},
        {IOTYPE_SECONDARY, "../outside.tif", false},       // outside.tif is not in sub/
        {IOTYPE_SECONDARY, "..", false},
        {IOTYPE_SECONDARY, "", false},
        {IOTYPE_SECONDARY, "missing.tif", false},
        {IOTYPE_NAME, "other.tif", false},
    };
    for (const Case &c : cases) {
        IOSPECSECONDARYtag spec{};
        spec.hRefFile = ref;
        std::snprintf(spec.szFileName, sizeof spec.szFileName, "%s", c.name);
        HIOFILE opened = nullptr;
        void *arg = c.type == IOTYPE_NAME ? static_cast<void *>(spec.szFileName) : static_cast<void *>(&spec);
        int rc = ref->pOpen(&opened, c.type, arg, 1);
        EXPECT_EQ(rc == 0, c.opens) << c.name;
        if (rc == 0) {
            char buf[8] = {};
            uint32_t got = 0;
            opened->pRead(opened, buf, sizeof buf, &got);
            EXPECT_EQ(std::string(buf, got), "abc") << c.name;
            hostkit::CloseHostFile(opened);
        }
    }
    // A name that fills the record without its terminator is refused.
    IOSPECSECONDARYtag full{};
    full.hRefFile = ref;
    std::memset(full.szFileName, 'a', sizeof full.szFileName);
    HIOFILE opened = nullptr;
    EXPECT_NE(ref->pOpen(&opened, IOTYPE_SECONDARY, &full, 1), 0);
    hostkit::CloseHostFile(ref);
}

TEST_F(Files, OpenFailuresSayWhy) {
    std::string err;
    EXPECT_EQ(hostkit::OpenHostFile(dir + "/none.tif", &err), nullptr);
    EXPECT_EQ(err, std::strerror(ENOENT));
    EXPECT_EQ(hostkit::OpenHostFile(dir, &err), nullptr);
    EXPECT_EQ(err, std::strerror(EISDIR));
}

}  // namespace
