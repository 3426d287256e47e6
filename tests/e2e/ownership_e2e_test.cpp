// Only the content of a packed base changes: owner, group, mode, hard links
// and extended attributes are as before, whether drav runs as root or as the
// owner of the files who is not root (the tests then run it through setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jam/formats.h"
#include "support/jam_builder.h"
#include "support/jam_check.h"
#include "support/processes.h"
#include "support/run_drav.h"
#include "support/squish_builder.h"
#include "support/temp_dir.h"

namespace {

const uid_t kOwner = 65534;      // the owner of the base, not root
const gid_t kOwnGroup = 65534;   // the owner's own group
const gid_t kOtherGroup = 100;   // the base's group

struct Meta {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
  ino_t ino;
};

Meta MetaOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777), st.st_nlink, st.st_ino};
}

// The program, copied where any user may run it: the build folder may lie
// below one that only root can enter.
std::string g_program;

// Runs `args` in `cwd`, as `uid` with group `gid` and the extra `groups` when
// not running as root already; returns the exit code.
int RunAs(const std::string& cwd, uid_t uid, gid_t gid, const std::string& groups,
          std::vector<std::string> args) {
  if (geteuid() == 0 && uid != 0) {
    args.insert(args.begin(), {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                               groups.empty() ? "--clear-groups" : "--groups=" + groups, "--",
                               g_program});
    return WaitExit(Spawn("setpriv", args, cwd, "/dev/null"));
  }
  return WaitExit(Spawn(DRAV_BINARY, args, cwd, "/dev/null"));
}

class OwnershipE2e : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files away";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
    char folder[] = "/tmp/drav-program-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    ASSERT_EQ(0, chmod(folder, 0755));
    program_folder_ = folder;
    g_program = program_folder_ + "/drav";
    WriteBytes(g_program, ReadBytes(DRAV_BINARY));
    ASSERT_EQ(0, chmod(g_program.c_str(), 0755));
  }
  void TearDown() override {
    if (!program_folder_.empty()) {
      remove(g_program.c_str());
      rmdir(program_folder_.c_str());
    }
    TempDirTest::TearDown();
  }

  // A base of three messages, one too old for its keep_days (the program
  // reads the real clock): packing it drops that one.
  void WriteBase() {
    SquishBuilder in, packed;
    ThreeMessageBase(DaysAgo(2), kOld, &in, &packed);
    in.Write(Path("ECHO"));
    old_ = ReadBytes(Path("ECHO.SQD"));
    packed_data_ = packed.BuildData();
    packed_index_ = packed.BuildIndex();
    for (const char* name : {"ECHO.SQD", "ECHO.SQI"}) {
      ASSERT_EQ(0, chown(Path(name).c_str(), kOwner, kOtherGroup));
      ASSERT_EQ(0, chmod(Path(name).c_str(), 0660));
    }
  }

  // What getfacl says of `path`, without its comment lines.
  std::string AccessList(const std::string& path) {
    int status = -1;
    return CommandOutput("getfacl --omit-header -p " + path + " 2>/dev/null", &status);
  }

  std::vector<uint8_t> old_, packed_data_, packed_index_;
  std::string program_folder_;
};

}  // namespace

TEST_F(OwnershipE2e, OwnerGroupModeLinksAndAttributesStay) {
  static const struct {
    const char* what;
    uid_t uid;
    std::string groups;  // extra groups of the run
    bool hard_link;
    const char* attribute;  // an extended attribute the data file carries
    bool acl;               // an access list for another user, set by setfacl
    bool same_inode;     // copied in place: nothing else could keep them all
  } cases[] = {
      {"root", 0, "", false, nullptr, false, false},
      {"owner in the base's group", kOwner, "100", false, nullptr, false, false},
      {"owner outside the base's group", kOwner, "", false, nullptr, false, true},
      {"a second hard link", kOwner, "100", true, nullptr, false, true},
      // Attributes and access lists are given to the packed file.
      {"a user attribute", kOwner, "100", false, "user.note", false, false},
      {"an access list", kOwner, "100", false, nullptr, true, false},
      {"both, packed by root", 0, "", false, "user.note", true, false},
      // One that only root may set: only a copy in place keeps it.
      {"a security attribute", kOwner, "100", false, "security.note", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    WriteBase();
    if (c.hard_link) {
      ASSERT_EQ(0, link(Path("ECHO.SQD").c_str(), Path("SECOND.SQD").c_str()));
    }
    if (c.attribute != nullptr) {
      ASSERT_EQ(0, setxattr(Path("ECHO.SQD").c_str(), c.attribute, "kept", 4, 0));
    }
    if (c.acl) {
      ASSERT_EQ(0, system(("setfacl -m u:65533:r " + Path("ECHO.SQD")).c_str()));
    }
    const std::string acl_before = c.acl ? AccessList(Path("ECHO.SQD")) : "";
    const Meta before = MetaOf(Path("ECHO.SQD"));
    const Meta index_before = MetaOf(Path("ECHO.SQI"));
    ASSERT_EQ(0, RunAs(dir_, c.uid, kOwnGroup, c.groups,
                       {"PACKFILE", Path("ECHO.SQD"), "-l" + Path("DRAV.LOG")}));
    EXPECT_EQ(packed_data_, ReadBytes(Path("ECHO.SQD"))) << ReadText(Path("DRAV.LOG"));
    EXPECT_EQ(packed_index_, ReadBytes(Path("ECHO.SQI")));
    const Meta after = MetaOf(Path("ECHO.SQD"));
    const Meta index_after = MetaOf(Path("ECHO.SQI"));
    EXPECT_EQ(before.uid, after.uid);
    EXPECT_EQ(before.gid, after.gid);
    EXPECT_EQ(before.mode, after.mode);
    EXPECT_EQ(before.links, after.links);
    EXPECT_EQ(c.same_inode, before.ino == after.ino);
    EXPECT_EQ(index_before.uid, index_after.uid);
    EXPECT_EQ(index_before.gid, index_after.gid);
    EXPECT_EQ(index_before.mode, index_after.mode);
    EXPECT_EQ(index_before.ino, index_after.ino);  // the index is always copied in place
    if (c.hard_link) {
      EXPECT_EQ(ReadBytes(Path("ECHO.SQD")), ReadBytes(Path("SECOND.SQD")));
    }
    if (c.attribute != nullptr) {
      char value[8] = {};
      EXPECT_EQ(4, getxattr(Path("ECHO.SQD").c_str(), c.attribute, value, sizeof value));
      EXPECT_EQ(std::string("kept"), std::string(value, 4));
    }
    if (c.acl) {
      EXPECT_NE(std::string::npos, acl_before.find("user:65533:r--"));
      EXPECT_EQ(acl_before, AccessList(Path("ECHO.SQD")));
    }
    EXPECT_FALSE(FileExists(Path("ECHO.TMP")));
    EXPECT_FALSE(FileExists(Path("ECHO.TMI")));
  }
}

TEST_F(OwnershipE2e, NeitherOwnerNorRootPassesTheBaseOver) {
  // No lease can be had on somebody else's files: nobody can tell whether
  // another program has them open, so the base is left as it is.
  WriteBase();
  ASSERT_EQ(0, chmod(Path("ECHO.SQD").c_str(), 0666));
  ASSERT_EQ(0, chmod(Path("ECHO.SQI").c_str(), 0666));
  ASSERT_EQ(0, RunAs(dir_, 65533, 65533, "", {"PACKFILE", Path("ECHO.SQD"), "-l" + Path("DRAV.LOG")}));
  EXPECT_EQ(old_, ReadBytes(Path("ECHO.SQD")));
  std::vector<std::string> log = LogMessages(Path("DRAV.LOG"));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ("*Area ECHO.SQD skipped: no lease can be had on " + Path("ECHO.SQD") +
                ", so it cannot be told whether another program has it open",
            log[2]);
  EXPECT_EQ("*Permission denied", log[3]);
}

// A JAM base: its header, text and index files are replaced together, its
// last-read file only leased; each keeps owner, group, mode, links and
// attributes.
TEST_F(OwnershipE2e, JamFilesKeepOwnerGroupModeLinksAndAttributes) {
  static const struct {
    const char* what;
    uid_t uid;
    std::string groups;
    bool hard_link;         // the text file has a second name
    const char* attribute;  // an extended attribute of the header file
    bool same_inodes;       // copied in place
  } cases[] = {
      {"root", 0, "", false, nullptr, false},
      {"owner in the base's group", kOwner, "100", false, nullptr, false},
      {"a second hard link of the text file", kOwner, "100", true, nullptr, true},
      {"a user attribute", kOwner, "100", false, "user.note", false},
  };
  static const char* const kFiles[] = {"ECHO.jhr", "ECHO.jdt", "ECHO.jdx", "ECHO.jlr"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : ListFolder(dir_)) remove(Path(name).c_str());
    JamBuilder in;
    JamTestMessage m;
    m.text = "kept\r";
    in.Add(m);
    m.attribute = JAM_MSG_DELETED;
    in.Add(m);
    in.last_read.push_back({1, 2, 1, 1});
    in.Write(Path("ECHO"));
    const JamBuilder packed = PackedJamBase(in, {0});
    const std::vector<uint8_t> jlr = ReadBytes(Path("ECHO.jlr"));
    for (const char* name : kFiles) {
      ASSERT_EQ(0, chown(Path(name).c_str(), kOwner, kOtherGroup));
      ASSERT_EQ(0, chmod(Path(name).c_str(), 0640));
    }
    if (c.hard_link) {
      ASSERT_EQ(0, link(Path("ECHO.jdt").c_str(), Path("SECOND.jdt").c_str()));
    }
    if (c.attribute != nullptr) {
      ASSERT_EQ(0, setxattr(Path("ECHO.jhr").c_str(), c.attribute, "kept", 4, 0));
    }
    std::vector<Meta> before;
    for (const char* name : kFiles) before.push_back(MetaOf(Path(name)));
    ASSERT_EQ(0, RunAs(dir_, c.uid, kOwnGroup, c.groups,
                       {"PACKFILE", Path("ECHO.jhr"), "-l" + Path("DRAV.LOG")}));
    EXPECT_EQ(packed.jhr, ReadBytes(Path("ECHO.jhr"))) << ReadText(Path("DRAV.LOG"));
    EXPECT_EQ(packed.jdt, ReadBytes(Path("ECHO.jdt")));
    EXPECT_EQ(packed.jdx, ReadBytes(Path("ECHO.jdx")));
    EXPECT_EQ(jlr, ReadBytes(Path("ECHO.jlr")));
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(kFiles[i]);
      const Meta after = MetaOf(Path(kFiles[i]));
      EXPECT_EQ(before[i].uid, after.uid);
      EXPECT_EQ(before[i].gid, after.gid);
      EXPECT_EQ(before[i].mode, after.mode);
      EXPECT_EQ(before[i].links, after.links);
      // The index is always copied in place, the last-read file never
      // written; the header and text files are exchanged when they can be.
      const bool in_place = i >= 2 || c.same_inodes;
      EXPECT_EQ(in_place, before[i].ino == after.ino);
    }
    if (c.hard_link) {
      EXPECT_EQ(packed.jdt, ReadBytes(Path("SECOND.jdt")));
    }
    if (c.attribute != nullptr) {
      char value[8] = {};
      EXPECT_EQ(4, getxattr(Path("ECHO.jhr").c_str(), c.attribute, value, sizeof value));
      EXPECT_EQ(std::string("kept"), std::string(value, 4));
    }
    std::vector<std::string> left = {"DRAV.LOG", "ECHO.jdt", "ECHO.jdx", "ECHO.jhr", "ECHO.jlr"};
    if (c.hard_link) left.push_back("SECOND.jdt");
    EXPECT_EQ(left, ListFolder(dir_));
  }
}
