// The one way back ends write a backup stream: published whole or not at all, its size and digest
// those of what was written, progress counted once, and failures told with the system's reason.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zudedoder/backup_stream.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/sha256.h"
#include "support/temp_dir.h"

namespace {

using plinth::Backup_Stream;
using plinth::Client_IO;
using test_support::Temp_Dir;

const char NAME[] = "dbs/a.sqlite";
const char EARLIER[] = "earlier stream";

std::string slurp(const std::string& path) {
  std::string text;
  plinth::read_all(path, text);
  return text;
}

// Files of the set whose names start with a dot: the transients.
int transients(const Temp_Dir& tmp) {
  int n = 0;
  for (const std::string& f : {std::string("set"), std::string("set/dbs")}) {
    if (DIR* d = ::opendir(tmp.file(f).c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] == '.' && e->d_name[1] != '\0' && e->d_name[1] != '.';
      ::closedir(d);
    }
  }
  return n;
}

struct Recorder : plinth::Transfer_Observer {
  std::vector<unsigned long long> totals;
  void transferred(Unit unit, unsigned long long total) override {
    if (unit == BYTES) totals.push_back(total);
  }
};

class Backup_Stream_Test : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/dbs").c_str(), 0700), 0);
    tmp.write("set/dbs/a.sqlite", EARLIER);
  }

  Temp_Dir tmp;
  std::string dir = tmp.file("set");
  Client_IO io{dir};
};

TEST_F(Backup_Stream_Test, PublishedWholeAtFinishWithItsSizeAndDigest) {
  Recorder recorder;
  io.observe(&recorder);
  Backup_Stream out(io, NAME);
  ASSERT_TRUE(out.open()) << out.error();
  ASSERT_FALSE(out.path().empty());
  ASSERT_TRUE(out.write("abc", 3));
  // The digest so far, and writing goes on after it.
  EXPECT_EQ(out.sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(out.write("defg", 4));
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), EARLIER);
  ASSERT_TRUE(out.finish()) << out.error();
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), "abcdefg");
  // Counted as written, not once more when published.
  EXPECT_EQ(recorder.totals, (std::vector<unsigned long long>{3, 7}));
  io.observe(nullptr);
  unsigned long long size = 0;
  std::string sha256;
  ASSERT_TRUE(io.digest(NAME, size, sha256));
  EXPECT_EQ(out.size(), size);
  EXPECT_EQ(out.sha256(), sha256);
  EXPECT_EQ(transients(tmp), 0);
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("set/dbs/a.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A backup that stops part-way, or whose file its writer filled outside write(): the earlier
// stream stays until finish(), and an unfinished stream leaves nothing behind.
TEST_F(Backup_Stream_Test, UnfinishedStreamsLeaveTheEarlierOne) {
  {
    Backup_Stream out(io, NAME);
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(out.write("partial", 7));
  }
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), EARLIER);
  EXPECT_EQ(transients(tmp), 0);

  Recorder recorder;
  io.observe(&recorder);
  Backup_Stream out(io, NAME);
  ASSERT_TRUE(out.open());
  tmp.write(out.path().substr(tmp.path().size() + 1), "whole file");
  ASSERT_TRUE(out.finish()) << out.error();
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), "whole file");
  EXPECT_EQ(recorder.totals, (std::vector<unsigned long long>{10}));
}

TEST_F(Backup_Stream_Test, StagedStreamsAppearAtCommit) {
  io.stage();
  Backup_Stream out(io, NAME);
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(out.write("new", 3));
  ASSERT_TRUE(out.finish()) << out.error();
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), EARLIER);
  ASSERT_TRUE(io.commit());
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), "new");
  EXPECT_EQ(transients(tmp), 0);
}

// A channel that sends its streams elsewhere than into its folder gets them through open_write().
TEST_F(Backup_Stream_Test, AChannelWithoutFilesGetsAStream) {
  struct Streaming_IO : Client_IO {
    using Client_IO::Client_IO;
    std::string local_path(const std::string&) override { return std::string(); }
    int opened = 0;
    std::unique_ptr<plinth::IO_Base> open_write(const std::string& name) override {
      ++opened;
      return Client_IO::open_write(name);
    }
  } streaming(dir);
  Backup_Stream out(streaming, NAME);
  ASSERT_TRUE(out.open()) << out.error();
  EXPECT_TRUE(out.path().empty());
  EXPECT_EQ(streaming.opened, 1);
  ASSERT_TRUE(out.write("streamed", 8));
  ASSERT_TRUE(out.finish()) << out.error();
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), "streamed");
}

// The failure texts name the stream and carry what a person can act on: the channel's refusal,
// or the system's reason for a failed write.
TEST_F(Backup_Stream_Test, FailuresSayWhy) {
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  {
    Backup_Stream out(io, NAME);
    EXPECT_FALSE(out.open());
    EXPECT_EQ(out.error().find("cannot open backup stream 'dbs/a.sqlite': backup folder '"), 0u) << out.error();
    EXPECT_NE(out.error().find("writable by group or others"), std::string::npos) << out.error();
    EXPECT_FALSE(out.write("x", 1));
    EXPECT_FALSE(out.finish());
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // Past the file-size limit, in a child so that the limit binds nothing else.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool told = false;
    {
      Backup_Stream out(io, NAME);
      const std::string block(1 << 16, 'x');
      bool written = out.open();
      for (int i = 0; written && i < 64; ++i) written = out.write(block.data(), block.size());
      if (written) written = out.finish();
      told = !written && out.error() == "cannot write backup stream 'dbs/a.sqlite': File too large";
    }
    _exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(tmp.file("set/dbs/a.sqlite")), EARLIER);
  EXPECT_EQ(transients(tmp), 0);
  EXPECT_EQ(Backup_Stream::write_failure(NAME, 0), "cannot write backup stream 'dbs/a.sqlite'");
}

}  // namespace
