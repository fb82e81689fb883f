// Published files: replaced whole with the right mode, nothing left behind on
// failure, and a path too long for its buffer refused rather than cut.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kel_sys_serv_publish.h"

namespace {

class CommonPublish : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kel-publish-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string read(const std::string &name) const {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Entries of the directory, hidden ones included.
    int entries(const std::string &dir) const {
        DIR *d = opendir(dir.c_str());
        int n = 0;
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
        closedir(d);
        return n;
    }
    std::string dir_;
};

TEST_F(CommonPublish, ReplacesTheFileWholeWithMode0644) {
    ASSERT_EQ(kel_publish_file(dir_.c_str(), "a.json", "{\"n\":1}\n", 8), 0);
    ASSERT_EQ(kel_publish_file(dir_.c_str(), "a.json", "{}\n", 3), 0);
    EXPECT_EQ(read("a.json"), "{}\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir_), 1);  // no temporary file left
}

TEST_F(CommonPublish, FailuresLeaveNothingBehind) {
    std::string missing = dir_ + "/none";
    EXPECT_EQ(kel_publish_file(missing.c_str(), "a.json", "x", 1), -ENOENT);
    // The target is a directory: rename fails, the temporary file goes.
    ASSERT_EQ(mkdir((dir_ + "/d.json").c_str(), 0755), 0);
    EXPECT_EQ(kel_publish_file(dir_.c_str(), "d.json", "x", 1), -EISDIR);
    EXPECT_EQ(entries(dir_), 1);
}

TEST_F(CommonPublish, ADirectoryThatWentIsMadeAgain) {
    std::string sub = dir_ + "/run";
    EXPECT_EQ(kel_publish(sub.c_str(), "a.json", "{}\n", 3), 0);
    EXPECT_EQ(read("run/a.json"), "{}\n");
    // Something else than a missing directory is not mended.
    ASSERT_EQ(mkdir((sub + "/d.json").c_str(), 0755), 0);
    EXPECT_EQ(kel_publish(sub.c_str(), "d.json", "x", 1), -EISDIR);
}

TEST_F(CommonPublish, APathTooLongIsRefused) {
    std::string name(PATH_MAX - dir_.size() - 1, 'n');  // dir/name is PATH_MAX long
    EXPECT_EQ(kel_publish_file(dir_.c_str(), name.c_str(), "x", 1), -ENAMETOOLONG);
    EXPECT_EQ(entries(dir_), 0);
}

TEST_F(CommonPublish, MakesItsDirectoryOnce) {
    std::string sub = dir_ + "/run";
    mode_t old = umask(022);
    EXPECT_EQ(kel_publish_dir(sub.c_str()), 0);
    EXPECT_EQ(kel_publish_dir(sub.c_str()), 0);  // there already
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    umask(old);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(kel_publish_file(dir_.c_str(), "f", "x", 1), 0);
    EXPECT_EQ(kel_publish_dir((dir_ + "/f").c_str()), -ENOTDIR);
}

}  // namespace
