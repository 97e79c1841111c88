// The backup channel's defences: what it refuses to open, the folders it refuses to trust, the
// checks against a catalog's size and digest, staged sets, and the temporaries of runs that died.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "support/temp_dir.h"

namespace {

using plinth::Client_IO;
using test_support::Temp_Dir;

const char STREAM[] = "stream bytes";

std::string read_all(plinth::IO_Base& in, bool& ok) {
  std::string out;
  char buf[5];  // small reads: the limit and the final check must hold across many calls
  for (;;) {
    const long long n = in.read(buf, sizeof buf);
    if (n < 0) {
      ok = false;
      return out;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ok = true;
  return out;
}

std::string slurp(const std::string& path) {
  std::string text;
  plinth::read_all(path, text);
  return text;
}

class Client_IO_Test : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/dbs").c_str(), 0700), 0);
    tmp.write("set/dbs/a.sqlite", STREAM);
    ASSERT_TRUE(io.digest("dbs/a.sqlite", size, sha256));
  }

  Temp_Dir tmp;
  std::string dir = tmp.file("set");
  Client_IO io{dir};
  unsigned long long size = 0;
  std::string sha256;
};

TEST_F(Client_IO_Test, DigestIsTheStreamsSizeAndSha256) {
  EXPECT_EQ(size, sizeof STREAM - 1);
  EXPECT_EQ(sha256, "3ab96e3d67d784078a3aecc853b108905cb8c0e1fbf44cc02ea4de08ca8bd7d1");
}

// Only regular files are streams: a FIFO would hold a restore forever, a link could lead anywhere
// (/dev/zero, another user's file).
TEST_F(Client_IO_Test, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(::mkfifo(tmp.file("set/dbs/fifo.sqlite").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", tmp.file("set/dbs/zero.sqlite").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("set/dbs/a.sqlite").c_str(), tmp.file("set/dbs/link.sqlite").c_str()), 0);
  for (const char* name : {"dbs/fifo.sqlite", "dbs/zero.sqlite", "dbs/link.sqlite"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_FALSE(io.open_read(name));
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(io.error().find(name), std::string::npos) << io.error();
    // Nor is anything written through them.
    EXPECT_FALSE(io.open_write(name));
  }
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), STREAM);
}

TEST_F(Client_IO_Test, FoldersOfOthersOrOpenToOthersAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& dir);
    void (*mend)(const std::string& dir);
    const char* message;
  };
  const Case cases[] = {
      {"set writable by others", [](const std::string& d) { ::chmod(d.c_str(), 0777); },
       [](const std::string& d) { ::chmod(d.c_str(), 0700); }, "is writable by group or others (mode 0777)"},
      {"set writable by the group", [](const std::string& d) { ::chmod(d.c_str(), 0770); },
       [](const std::string& d) { ::chmod(d.c_str(), 0700); }, "is writable by group or others (mode 0770)"},
      {"inner folder writable by others", [](const std::string& d) { ::chmod((d + "/dbs").c_str(), 0757); },
       [](const std::string& d) { ::chmod((d + "/dbs").c_str(), 0700); }, "/dbs' of the backup set is writable"},
      {"inner folder a link elsewhere",
       [](const std::string& d) {
         ::rename((d + "/dbs").c_str(), (d + "/../elsewhere").c_str());
         ::symlink((d + "/../elsewhere").c_str(), (d + "/dbs").c_str());
       },
       [](const std::string& d) {
         ::unlink((d + "/dbs").c_str());
         ::rename((d + "/../elsewhere").c_str(), (d + "/dbs").c_str());
       },
       "/dbs' of the backup set is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(dir);
    EXPECT_FALSE(io.open_read("dbs/a.sqlite"));
    EXPECT_NE(io.error().find(c.message), std::string::npos) << io.error();
    EXPECT_FALSE(io.open_write("dbs/b.sqlite"));
    EXPECT_TRUE(io.local_temp("dbs/b.sqlite").empty());
    c.mend(dir);
    EXPECT_TRUE(io.open_read("dbs/a.sqlite"));
  }
  EXPECT_TRUE(io.check());
}

// A stream that is not the one the catalog describes is refused as a whole before a byte reaches
// the caller; one that changes while it is read fails at its end; nothing past the recorded size
// is ever read.
TEST_F(Client_IO_Test, ExpectedStreamsMustMatchSizeAndDigest) {
  io.expect("dbs/a.sqlite", size, sha256);
  {
    auto in = io.open_read("dbs/a.sqlite");
    ASSERT_TRUE(in);
    bool ok = false;
    EXPECT_EQ(read_all(*in, ok), STREAM);
    EXPECT_TRUE(ok);
  }
  struct Case {
    const char* what;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"same size, other bytes", "stream bytez", "does not have the SHA-256 the catalog records"},
      {"longer", std::string(STREAM) + "and more", "bytes where the catalog records 12"},
      {"shorter", "stream", "bytes where the catalog records 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("set/dbs/a.sqlite", c.content);
    errno = 0;
    EXPECT_FALSE(io.open_read("dbs/a.sqlite"));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_NE(io.error().find(c.message), std::string::npos) << io.error();
  }

  // Changed after the check, while being read: the last read fails.
  tmp.write("set/dbs/a.sqlite", STREAM);
  auto in = io.open_read("dbs/a.sqlite");
  ASSERT_TRUE(in);
  const int fd = ::open(tmp.file("set/dbs/a.sqlite").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
  ::close(fd);
  bool ok = true;
  read_all(*in, ok);
  EXPECT_FALSE(ok);
}

// A staged set leaves the earlier streams alone until commit(); discard() leaves no trace.
TEST_F(Client_IO_Test, StagedStreamsAppearOnlyAtCommit) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "commit" : "discard");
    io.stage();
    auto out = io.open_write("dbs/a.sqlite");
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write("new", 3));
    ASSERT_TRUE(out->flush());
    out.reset();
    const std::string temp = io.local_temp("dbs/c.sqlite");
    ASSERT_FALSE(temp.empty());
    tmp.write(temp.substr(tmp.path().size() + 1), "c");
    ASSERT_TRUE(io.publish(temp, "dbs/c.sqlite"));
    // Read back as staged; the published stream is still the earlier one.
    unsigned long long n = 0;
    std::string digest;
    ASSERT_TRUE(io.digest("dbs/a.sqlite", n, digest));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), STREAM);
    if (keep) {
      ASSERT_TRUE(io.commit());
      EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), "new");
      EXPECT_EQ(slurp(tmp.file("set/dbs/c.sqlite")), "c");
    } else {
      io.discard();
      EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), STREAM);
      EXPECT_NE(::access(tmp.file("set/dbs/c.sqlite").c_str(), F_OK), 0);
    }
    EXPECT_FALSE(io.staging());
    // Nothing transient is left either way.
    int hidden = 0;
    for (const std::string& f : {std::string("set"), std::string("set/dbs")}) {
      if (DIR* d = ::opendir(tmp.file(f).c_str())) {
        while (const dirent* e = ::readdir(d)) hidden += e->d_name[0] == '.' && e->d_name[1] != '\0' && e->d_name[1] != '.';
        ::closedir(d);
      }
    }
    EXPECT_EQ(hidden, 0);
  }
}

// Temporaries of a process that is gone are removed; those of a live process, our own included,
// and anything not named as ours stay.
TEST_F(Client_IO_Test, StaleTemporariesOfDeadRunsAreRemoved) {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> gone = {"set/.tessark-tmp." + dead + ".catalog.json.Ab12Cd",
                                         "set/dbs/.tessark-tmp." + dead + ".a.sqlite.Xy34Zw",
                                         "set/dbs/.tessark-tmp." + dead + ".a.sqlite.Xy34Zw-journal"};
  const std::vector<std::string> kept = {"set/dbs/.tessark-tmp." + live + ".a.sqlite.Qq11Qq",
                                         "set/dbs/.tessark-tmp." + self + ".a.sqlite.Rr22Rr",
                                         "set/dbs/.a.sqlite.Ss33Ss", "set/dbs/.tessark-tmp.x.a.sqlite"};
  for (const auto& f : gone) tmp.write(f, "x");
  for (const auto& f : kept) tmp.write(f, "x");
  ASSERT_EQ(::mkdir(tmp.file("set/dbs/.tessark-tmp." + dead + ".folder").c_str(), 0700), 0);
  io.remove_stale();
  for (const auto& f : gone) EXPECT_NE(::access(tmp.file(f).c_str(), F_OK), 0) << f;
  for (const auto& f : kept) EXPECT_EQ(::access(tmp.file(f).c_str(), F_OK), 0) << f;
  EXPECT_EQ(::access(tmp.file("set/dbs/.tessark-tmp." + dead + ".folder").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), STREAM);
}

}  // namespace
