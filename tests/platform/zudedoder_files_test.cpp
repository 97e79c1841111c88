// Runtime library: file and folder helpers, environment expansion, record files, string
// templates, output streams and the backup channel.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <yajl/yajl_gen.h>

#include <cerrno>
#include <errno.h>  // program_invocation_short_name
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/database/options.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/io_base.h"
#include "platform/zudedoder/json_base_conf.h"
#include "platform/zudedoder/string_template.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using test_support::Env_Guard;
using test_support::Log_Capture;
using test_support::Temp_Dir;

namespace {

// Uses stat, so a symlink to a directory also counts; any stat failure, including a missing path,
// gives false.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so even a dangling symlink counts as existing; the Client_IO tests rely on this to
// show nothing at all was created outside the backup directory.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// read_all, mkdir_p, join_path

TEST(Read_All, WholeFileOrFalseWithErrnoKept) {
  // A 200000-byte file with a NUL at offset 100 shows read_all returns the whole content and does
  // not stop at the first NUL or after one read. text starts as "old" so the comparison proves it
  // was replaced.
  Temp_Dir tmp;
  std::string big(200000, 'z');
  big[100] = '\0';
  std::string text = "old";
  ASSERT_TRUE(plinth::read_all(tmp.write("big", big), text));
  EXPECT_EQ(text, big);
  // An empty file is a success with an empty result, not a failure.
  ASSERT_TRUE(plinth::read_all(tmp.write("empty", ""), text));
  EXPECT_EQ(text, "");

  // On each failure below read_all must return false, leave text as it was and leave errno as the
  // failing system call set it. errno is zeroed first so a stale value cannot make a case pass.
  text = "kept";
  errno = 0;
  EXPECT_FALSE(plinth::read_all(tmp.file("missing"), text));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(text, "kept");

  errno = 0;
  EXPECT_FALSE(plinth::read_all(tmp.path(), text));
  EXPECT_EQ(errno, EISDIR);

  errno = 0;
  // A regular file used as a directory component yields ENOTDIR.
  EXPECT_FALSE(plinth::read_all(tmp.write("f", "x") + "/below", text));
  EXPECT_EQ(errno, ENOTDIR);

  // Root ignores permission bits, so the EACCES case runs only for a non-root effective user.
  if (::geteuid() != 0) {
    std::string locked = tmp.write("locked", "x");
    ::chmod(locked.c_str(), 0);
    errno = 0;
    EXPECT_FALSE(plinth::read_all(locked, text));
    EXPECT_EQ(errno, EACCES);
  }
}

TEST(Mkdir_P, CreatesParentsAndAcceptsExisting) {
  Temp_Dir tmp;
  const std::string deep = tmp.file("a/b/c");
  // One call creates all three missing levels.
  ASSERT_TRUE(plinth::mkdir_p(deep, 0700));
  EXPECT_TRUE(is_dir(deep));
  EXPECT_TRUE(plinth::mkdir_p(deep, 0700)) << "existing directory";
  EXPECT_TRUE(plinth::mkdir_p(tmp.file("x//y/"), 0700)) << "doubled and trailing separators";
  EXPECT_TRUE(is_dir(tmp.file("x/y")));

  // A regular file at the target, or as a parent of it, makes mkdir_p fail; only the first of
  // these cases checks errno.
  const std::string file = tmp.write("plain", "x");
  errno = 0;
  EXPECT_FALSE(plinth::mkdir_p(file, 0700));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(plinth::mkdir_p(file + "/below", 0700));
  // An empty path is refused rather than treated as the current directory.
  EXPECT_FALSE(plinth::mkdir_p("", 0700));
}

TEST(Join_Path, ExactlyOneSeparator) {
  struct Case {
    const char *dir, *name, *expected;
  } cases[] = {
      {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/a//", "//b", "/a/b"},
      {"/", "b", "/b"},        {"", "b", "b"},       {"/a", "", "/a"},     {"a", "b/c", "a/b/c"},
  };
  // Separators at the joint collapse to exactly one, so "/a//" + "//b" gives "/a/b". An empty side
  // yields the other side unchanged ("" + "b" is "b"), and separators inside name ("b/c") are
  // kept.
  for (const auto& c : cases) EXPECT_EQ(plinth::join_path(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
}

// ---------------------------------------------------------------------------------------------
// expand_environment_strings

TEST(Expand_Environment, ReplacesSetVariablesAndKeepsTheRest) {
  Env_Guard a("ZD_A", "alpha");
  Env_Guard empty("ZD_EMPTY", "");
  // With nullptr the guard leaves the variable unset, which differs from ZD_EMPTY being set to "".
  Env_Guard unset("ZD_UNSET", nullptr);
  Env_Guard nested("ZD_NESTED", "$ZD_A");
  Env_Guard appdata("APPDATA", "/roaming");
  // A bare $NAME takes the longest run of name characters, so "$ZD_Ax" looks up the unset ZD_Ax
  // and stays as written; braces end a name explicitly. Unset names, malformed references ("$",
  // "${}", an unclosed brace, a space inside braces, a leading digit) and percent forms are kept
  // verbatim. A set but empty variable expands to nothing. Substituted values are not expanded
  // again, so ZD_NESTED yields the literal "$ZD_A".
  struct Case {
    const char *text, *expected;
  } cases[] = {
      {"$ZD_A/x", "alpha/x"},
      {"${ZD_A}x", "alphax"},
      {"$ZD_Ax", "$ZD_Ax"},
      {"a$ZD_A$ZD_A", "aalphaalpha"},
      {"$ZD_A.$ZD_A", "alpha.alpha"},
      {"$ZD_UNSET/x", "$ZD_UNSET/x"},
      {"${ZD_UNSET}/x", "${ZD_UNSET}/x"},
      {"[$ZD_EMPTY]", "[]"},
      {"$ZD_NESTED", "$ZD_A"},
      {"$APPDATA/korvane", "/roaming/korvane"},
      {"no references", "no references"},
      {"$", "$"},
      {"$$", "$$"},
      {"$1", "$1"},
      {"${}", "${}"},
      {"${ZD_A", "${ZD_A"},
      {"${ZD A}", "${ZD A}"},
      {"%ZD_A%", "%ZD_A%"},
      {"", ""},
  };
  // Each case is checked twice, once on the return value and once on the argument, which the
  // function rewrites in place.
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(plinth::expand_environment_strings(text), c.expected) << c.text;
    EXPECT_EQ(text, c.expected) << "in place: " << c.text;
  }
}

TEST(Expand_Environment, UnsetAppdataFallsBackToTheConfigFolder) {
  // When APPDATA is unset or empty the expander uses XDG_CONFIG_HOME if it is set and non-empty,
  // otherwise HOME followed by "/.config". With all three unset the reference is left as written.
  // The $NAME and ${NAME} forms must give the same result.
  struct Case {
    const char *appdata, *xdg, *home, *expected;
  } cases[] = {
      {"/roaming", "/xdg", "/home/u", "/roaming/korvane"},
      {nullptr, "/xdg", "/home/u", "/xdg/korvane"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/korvane"},
      {nullptr, "", "/home/u", "/home/u/.config/korvane"},
      {"", "/xdg", "/home/u", "/xdg/korvane"},
      {nullptr, nullptr, nullptr, nullptr},  // nothing to stand in: left as written
  };
  for (const auto& c : cases) {
    Env_Guard appdata("APPDATA", c.appdata);
    Env_Guard xdg("XDG_CONFIG_HOME", c.xdg);
    Env_Guard home("HOME", c.home);
    for (const char* form : {"$APPDATA/korvane", "${APPDATA}/korvane"}) {
      std::string text = form;
      EXPECT_EQ(plinth::expand_environment_strings(text), c.expected ? c.expected : form)
          << form << " APPDATA=" << (c.appdata ? c.appdata : "(unset)") << " XDG_CONFIG_HOME="
          << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
  }
}

// Without a component name the per-user folders are the program's own, never a folder named
// "$COMPONENT" (or the product's folder itself, for an empty name).
TEST(Expand_Environment, UnsetComponentIsTheProgramsName) {
  // program_invocation_short_name is glibc's basename of argv[0]. The cases expect COMPONENT to
  // fall back to it when unset or empty, so it must be non-empty for that fallback to be
  // observable.
  const std::string program = program_invocation_short_name;
  ASSERT_FALSE(program.empty());
  const struct {
    const char* component;
    std::string expected;
  } cases[] = {
      {"backupd", "/k/backupd/conf"},
      {nullptr, "/k/" + program + "/conf"},
      {"", "/k/" + program + "/conf"},
  };
  for (const auto& c : cases) {
    Env_Guard component("COMPONENT", c.component);
    for (const char* form : {"/k/$COMPONENT/conf", "/k/${COMPONENT}/conf"}) {
      std::string text = form;
      EXPECT_EQ(plinth::expand_environment_strings(text), c.expected)
          << form << " COMPONENT=" << (c.component ? c.component : "(unset)");
    }
  }
  // With APPDATA set and COMPONENT unset, the database options' key and config directories must be
  // built from the program name. This ties the fallback to the paths those functions return.
  Env_Guard appdata("APPDATA", "/roaming");
  Env_Guard component("COMPONENT", nullptr);
  EXPECT_EQ(database::Options::key_dir(), "/roaming/korvane/tessark/" + program);
  EXPECT_EQ(database::Options::config_dir(), "/roaming/korvane/tessark/" + program + "/conf/database-conf.d");
}

// ---------------------------------------------------------------------------------------------
// Record files

struct Record {
  // The four strings JSON_Base_Conf fills in for each record, copied out so the tests can compare
  // what handle_record saw.
  std::string key, dll, init, args;
  // Field-wise equality, together with the stream operator below, lets EXPECT_EQ compare and print
  // whole vectors of records.
  bool operator==(const Record& o) const { return key == o.key && dll == o.dll && init == o.init && args == o.args; }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.key << ", " << r.dll << ", " << r.init << ", " << r.args << "}";
}

// Appends every record it is handed to a vector owned by the caller. The constructor passes the
// base class the member name that plays the key role, along with its length.
class Recording_Conf : public plinth::JSON_Base_Conf {
public:
  Recording_Conf(const char* key_name, std::vector<Record>& out)
      : JSON_Base_Conf(key_name, std::strlen(key_name)), out_(out) {}
  // Called once per accepted record, with key, dll, init and args already set by the base class. A
  // record keyed "throw" raises instead of recording. A record keyed "refuse" is recorded but
  // returns false, which lets the tests tell how the loader treats an exception versus a refusal.
  bool handle_record() override {
    if (key == "throw") throw std::runtime_error("refused");
    out_.push_back({key, dll, init, args});
    return key != "refuse";
  }

private:
  // Refers to a vector owned by the fixture or the test, which must outlive this object.
  std::vector<Record>& out_;
};

class Record_File : public ::testing::Test {
protected:
  // Loads `text` as a record file; the records handed out end in `records`.
  bool load(const std::string& text, const char* key_name = "key") {
    // Clearing first means a test sees only this file's records. The conf is local to the call, so
    // each load starts with a fresh reader.
    records.clear();
    Recording_Conf conf(key_name, records);
    // Every load writes to the same file name, and the error tests look for that name in the log.
    return plinth::load_json_config(tmp.write("records.conf", text), conf);
  }

  Temp_Dir tmp;
  Log_Capture log;
  std::vector<Record> records;
};

TEST_F(Record_File, CollectsTheFourStringsOfEachRecord) {
  ASSERT_TRUE(load(R"([
    {"key": "sqlite", "dll": "database_sqlite", "init": "_make_SQLite_Connector", "args": "-x 1"},
    {"comment": "no key, no args", "dll": "d\"q\u00e9", "init": "f", "version": 3, "on": true, "off": null},
    {"key": "big", "dll": "d", "init": "f", "huge": 123456789012345678901234567890, "exp": 1e400,
     "extra": {"key": "evil", "dll": "evil", "list": [1, {"init": "evil"}, ["args"]]}, "args": "a"},
    {"key": "dup", "key": "dup2", "dll": "d", "init": "f", "args": 7}
  ])")) << log.dump();
  const std::vector<Record> expected = {
      {"sqlite", "database_sqlite", "_make_SQLite_Connector", "-x 1"},
      {"", "d\"q\xC3\xA9", "f", ""},
      {"big", "d", "f", "a"},
      {"dup2", "d", "f", ""},
  };
  EXPECT_EQ(records, expected);
  // Ignored members must not be reported as errors.
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
}

TEST_F(Record_File, KeyMemberIsNamedAtConstruction) {
  // With the conf built for "name", that member fills the key and "key" becomes just another
  // ignored member.
  ASSERT_TRUE(load(R"([{"name": "main", "key": "ignored", "dll": "database", "init": "_make_Database_Registrar",
                        "args": "-c sqlite"}])",
                   "name"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Record{"main", "database", "_make_Database_Registrar", "-c sqlite"}));
}

TEST_F(Record_File, RecordWithoutDllOrInitIsLoggedAndSkipped) {
  // A record without dll or init, or whose dll is not a string, is logged as skipped and never
  // reaches handle_record. A handle_record that returns false does not end the file, and the load
  // as a whole still succeeds.
  EXPECT_TRUE(load(R"([
    {"key": "no-dll", "init": "f"},
    {"key": "no-init", "dll": "d"},
    {"key": "dll-not-text", "dll": {"name": "d"}, "init": "f"},
    {"key": "ok", "dll": "d", "init": "f"},
    {"key": "refuse", "dll": "d", "init": "f"},
    {"key": "after", "dll": "d", "init": "f"}
  ])"));
  ASSERT_EQ(records.size(), 3u) << "a refused record does not stop the others";
  EXPECT_EQ(records[0].key, "ok");
  EXPECT_EQ(records[1].key, "refuse");
  EXPECT_EQ(records[2].key, "after");
  // Exactly one skip message is expected for each of the three incomplete records.
  EXPECT_EQ(log.count(LM_ERROR, "Skipped record"), 3u) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "no-dll"));
  EXPECT_TRUE(log.contains(LM_ERROR, "no-init"));
}

TEST_F(Record_File, ValuesThatAreNotRecordsArePassedOver) {
  // Each top-level element that is not an object is warned about once, four here, and a nested
  // array's contents are not searched for records.
  EXPECT_TRUE(load(R"([1, "text", null, [{"key": "inner", "dll": "d", "init": "f"}],
                       {"key": "ok", "dll": "d", "init": "f"}])"));
  ASSERT_EQ(records.size(), 1u) << "an object inside a nested array is no record";
  EXPECT_EQ(records[0].key, "ok");
  EXPECT_EQ(log.count(LM_WARNING, "not a record"), 4u) << log.dump();
}

TEST_F(Record_File, BadFilesYieldNoRecordsAndAreLogged) {
  // Every case must make load return false and deliver no records, even when a whole record
  // precedes the error, so records are handed out only after the complete file parses. The error
  // must be logged and name the file. The "binary" case uses the length constructor so its
  // embedded NUL stays in the text.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"cut short after a whole record", R"([{"key": "a", "dll": "d", "init": "f"}, {"key": )",
       "Failed to parse configuration file"},
      {"syntax error after a whole record", R"([{"key": "a", "dll": "d", "init": "f"} {"key": "b"}])",
       "Failed to parse configuration file"},
      {"trailing garbage", R"([{"key": "a", "dll": "d", "init": "f"}] x)", "Failed to parse configuration file"},
      {"empty file", "", "Failed to parse configuration file"},
      {"object", R"({"key": "a", "dll": "d", "init": "f"})", "not an array"},
      {"string", R"("text")", "not an array"},
      {"number", "5", "not an array"},
      {"binary", std::string("[\0\xff]", 4), "Failed to parse configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_FALSE(load(c.text));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "records.conf")) << "the message names the file";
    for (const auto& e : log.entries()) {
      // The parser's message is expected to lose its trailing newline before it is logged, so no
      // blank line appears inside an entry.
      EXPECT_EQ(e.text.find("\n\n"), std::string::npos) << "the parser's own line break is trimmed: " << e.text;
    }
  }
}

TEST_F(Record_File, EmptyListIsAFileWithoutRecords) {
  // An empty array is a valid file: it succeeds with no records and nothing logged.
  EXPECT_TRUE(load("[]"));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(Record_File, MissingFileIsLogged) {
  Recording_Conf conf("key", records);
  // A file that cannot be read fails before parsing, with a read error that names the file.
  EXPECT_FALSE(plinth::load_json_config(tmp.file("missing.conf"), conf));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read configuration file")) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "missing.conf"));
}

TEST_F(Record_File, ExceptionFromARecordStopsTheFileWithoutCrashing) {
  // An exception from handle_record ends the load. Records before it are kept, later ones are
  // never delivered, load returns false, and the exception's message is logged instead of
  // propagating.
  EXPECT_FALSE(load(R"([{"key": "first", "dll": "d", "init": "f"}, {"key": "throw", "dll": "d", "init": "f"},
                        {"key": "never", "dll": "d", "init": "f"}])"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "first");
  EXPECT_TRUE(log.contains(LM_ERROR, "refused")) << log.dump();
}

TEST_F(Record_File, OneReaderLoadsSeveralFilesAndTemporariesWork) {
  // One conf object is reused across files. The failed parse of bad.conf must leave nothing that
  // disturbs the next file. two.conf's keyless record shows that one record's key does not carry
  // into the next.
  Recording_Conf conf("key", records);
  // The first file ends inside nothing odd, but a reader must start the next file afresh.
  EXPECT_FALSE(plinth::load_json_config(tmp.write("bad.conf", "[{\"key\": \"a\", [1]"), conf));
  ASSERT_TRUE(plinth::load_json_config(tmp.write("one.conf", R"([{"key": "one", "dll": "d", "init": "f"}])"), conf));
  ASSERT_TRUE(plinth::load_json_config(tmp.write("two.conf", R"([{"dll": "d2", "init": "f2"}])"), conf));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (Record{"", "d2", "f2", ""})) << "nothing carried over from the previous record";

  // A temporary conf is accepted as well; its record still reaches records through the reference
  // it holds.
  EXPECT_TRUE(plinth::load_json_config(tmp.file("one.conf"), Recording_Conf("key", records)));
  EXPECT_EQ(records.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// String_Template

TEST(String_Template, ReplacesKnownNamesOnly) {
  // Only names set on the template are replaced, and spaces inside the delimiters are trimmed.
  // Unknown, empty or unclosed references stay literal. A later opening delimiter starts a new
  // reference, as "{{x {{users}}" shows. Values are not rendered again, so "loop" yields the text
  // "{{users}}" unchanged.
  struct Case {
    const char *text, *expected;
  } cases[] = {
      {"SELECT * FROM {{users}} JOIN {{groups}}", "SELECT * FROM t_users JOIN t_groups"},
      {"{{users}}{{users}}", "t_userst_users"},
      {"{{ users }}", "t_users"},
      {"{{unknown}} {{users}}", "{{unknown}} t_users"},
      {"{{users", "{{users"},
      {"users}}", "users}}"},
      {"{{x {{users}}", "{{x t_users"},
      {"{{}}", "{{}}"},
      {"{{loop}}", "{{users}}"},
      {"{users}", "{users}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    plinth::String_Template t(c.text, "{{", "}}", 0);
    t.set("users", "t_users");
    t.set("groups", "t_groups");
    t.set("loop", "{{users}}");
    EXPECT_EQ(t.render(), c.expected) << c.text;
  }
  // A template with no values set renders its text unchanged.
  plinth::String_Template none("{{users}}");
  EXPECT_EQ(none.render(), "{{users}}");
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST(IO_Base, WriteSAndByteOrderMark) {
  plinth::Memory_IO mem;
  // write_s checks its arguments before writing. A null stream, or a null buffer with a non-zero
  // length, returns false. A zero-length null write succeeds and writes nothing.
  EXPECT_TRUE(plinth::IO_Base::write_s(&mem, "ab", 2));
  EXPECT_TRUE(plinth::IO_Base::write_s(&mem, nullptr, 0));
  EXPECT_FALSE(plinth::IO_Base::write_s(&mem, nullptr, 1));
  EXPECT_FALSE(plinth::IO_Base::write_s(nullptr, "ab", 2));
  // UTF8_BOM is an array, so sizeof gives its length; the result shows it holds exactly the three
  // UTF-8 byte-order-mark bytes.
  EXPECT_TRUE(plinth::IO_Base::write_s(&mem, plinth::UTF8_BOM, sizeof plinth::UTF8_BOM));
  EXPECT_EQ(mem.data(), "ab\xEF\xBB\xBF");
}

TEST(IO_Base, YajlWritesThroughThePrintAdapter) {
  plinth::Memory_IO mem;
  yajl_gen g = yajl_gen_alloc(nullptr);
  // yajl_print has yajl's print-callback signature. The context is passed as an IO_Base pointer so
  // the adapter receives the base subobject rather than a Memory_IO address.
  yajl_gen_config(g, yajl_gen_print_callback, &plinth::IO_Base::yajl_print, static_cast<plinth::IO_Base*>(&mem));
  yajl_gen_map_open(g);
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>("k"), 1);
  yajl_gen_integer(g, 42);
  yajl_gen_map_close(g);
  yajl_gen_free(g);
  EXPECT_EQ(mem.data(), R"({"k":42})");
  EXPECT_FALSE(mem.failed());

  // yajl's print callback has no return value, so a failed write can only be recorded in the
  // stream's failed flag, which clear_failed resets. The subclass defines no reader, so the base
  // read returns -1.
  struct Refusing_IO : plinth::IO_Base {
    bool write(const void*, unsigned long long) override { return false; }
  } refusing;
  plinth::IO_Base::yajl_print(&refusing, "x", 1);
  EXPECT_TRUE(refusing.failed()) << "a refused write is remembered";
  EXPECT_EQ(refusing.read(nullptr, 0), -1) << "output-only stream";
  refusing.clear_failed();
  EXPECT_FALSE(refusing.failed());
}

TEST(Memory_IO, ReadsBackWhatWasWritten) {
  plinth::Memory_IO mem;
  // Reads consume from a cursor: 3 bytes, then the remaining 2, then 0 at the end. clear() empties
  // the stream so a new write reads back from the start, and a Memory_IO built from a string reads
  // that string.
  ASSERT_TRUE(mem.write("hello", 5));
  char buf[10];
  EXPECT_EQ(mem.read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(mem.read(buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(mem.read(buf, sizeof buf), 0);
  mem.clear();
  ASSERT_TRUE(mem.write("x", 1));
  EXPECT_EQ(mem.read(buf, sizeof buf), 1);
  plinth::Memory_IO given(std::string("preset"));
  EXPECT_EQ(given.read(buf, sizeof buf), 6);
}

// Drains a stream into a string until read returns 0 or a negative error; the check afterwards
// turns an error into a test failure.
std::string read_stream(plinth::IO_Base& io) {
  std::string out;
  char buf[7];  // small on purpose: reads in many pieces
  long long n;
  while ((n = io.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "a stream ends with 0, not an error";
  return out;
}

// The thousand small writes exercise buffering and the 100000-byte write a large write between
// buffered ones. The final 4 bytes exist only in the buffer when the object dies, so the file
// matches only if destruction flushes them, in order.
TEST(File_IO, BuffersSmallWritesAndFlushesOnCloseAndDestruction) {
  Temp_Dir tmp;
  std::string expected;
  {
    plinth::File_IO io;
    ASSERT_TRUE(io.open_write(tmp.file("out")));
    for (int i = 0; i < 1000; ++i) {
      std::string piece = "line " + std::to_string(i) + "\n";
      ASSERT_TRUE(io.write(piece.data(), piece.size()));
      expected += piece;
    }
    std::string large(100000, 'L');
    ASSERT_TRUE(io.write(large.data(), large.size()));
    expected += large;
    ASSERT_TRUE(io.write("tail", 4));
    expected += "tail";
  }  // destroyed without close()
  std::string text;
  ASSERT_TRUE(plinth::read_all(tmp.file("out"), text));
  EXPECT_EQ(text, expected);

  plinth::File_IO io;
  ASSERT_TRUE(io.open_write(tmp.file("closed")));
  ASSERT_TRUE(io.write("abc", 3));
  // close returns true once everything has reached the file. After it, writes fail until the
  // object is opened again, here for reading.
  EXPECT_TRUE(io.close());
  EXPECT_FALSE(io.is_open());
  EXPECT_FALSE(io.write("x", 1)) << "closed stream";
  ASSERT_TRUE(plinth::read_all(tmp.file("closed"), text));
  EXPECT_EQ(text, "abc");

  ASSERT_TRUE(io.open_read(tmp.file("out")));
  EXPECT_EQ(read_stream(io), expected);
}

TEST(File_IO, FailuresAreReported) {
  Temp_Dir tmp;
  plinth::File_IO io;
  errno = 0;
  // Opening for write does not create missing parent folders; errno keeps the reason.
  EXPECT_FALSE(io.open_write(tmp.file("no/such/dir/file")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io.open_read(tmp.file("missing")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io.open_read(tmp.path()));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(io.is_open());

  // /dev/full opens normally but fails every write with ENOSPC, and the block is skipped where it
  // cannot be opened. The small write succeeds into the buffer, and the failure appears only at
  // flush, which sets failed. A write after that is still buffered, and close reports the loss.
  if (io.open_write("/dev/full")) {
    EXPECT_TRUE(io.write("x", 1)) << "buffered";
    EXPECT_FALSE(io.flush());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(io.failed());
    EXPECT_TRUE(io.write("y", 1));
    EXPECT_FALSE(io.close()) << "close reports the lost bytes";
  }
}

// ---------------------------------------------------------------------------------------------
// Client_IO

TEST(Client_IO, NamesMustStayInsideTheDirectory) {
  // A valid name is non-empty, relative and free of NUL bytes, with no component exactly "..".
  // Dots inside a component ("..a", "a..", "..b"), "." components and doubled separators are
  // accepted. Any ".." component is rejected, even "a/../b", which would stay inside the
  // directory.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"main.sqlite", true},
      {"dbs/main.sqlite", true},
      {"a/./b", true},
      {"..a", true},
      {"a..", true},
      {"a/..b/c", true},
      {"a//b", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"a/../../x", false},
      {std::string("a\0b", 3), false},
  };
  Temp_Dir tmp;
  plinth::Client_IO io(tmp.file("backup"));
  for (const auto& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    EXPECT_EQ(plinth::Client_IO::valid_name(c.name), c.valid);
    // Invalid names must make both openers return null with EINVAL.
    if (!c.valid) {
      errno = 0;
      EXPECT_EQ(io.open_write(c.name), nullptr);
      EXPECT_EQ(errno, EINVAL);
      errno = 0;
      EXPECT_EQ(io.open_read(c.name), nullptr);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // Names such as "../x" and "a/../../x" would have reached this path if they had been opened.
  EXPECT_FALSE(exists(tmp.file("x"))) << "nothing was written outside the directory";
  EXPECT_FALSE(exists(tmp.file("b")));
}

TEST(Client_IO, WholeFilesArePublishedUnderTheStreamName) {
  Temp_Dir tmp;
  plinth::Client_IO io(tmp.file("backup"));
  // local_path maps a valid name to the matching path under the root.
  EXPECT_EQ(io.local_path("dbs/main.sqlite"), tmp.file("backup/dbs/main.sqlite"));
  for (const std::string bad : {"", "../x", "/etc/passwd", "a/../../x"}) {
    SCOPED_TRACE(bad);
    errno = 0;
    // For invalid names local_path returns "" with EINVAL and local_temp returns "". publish
    // refuses them and leaves the source file in place.
    EXPECT_EQ(io.local_path(bad), "");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(io.local_temp(bad), "");
    EXPECT_FALSE(io.publish(tmp.write("stray", "x"), bad));
    EXPECT_TRUE(exists(tmp.file("stray")));
  }
  // With an empty root there is no folder for temporaries, so local_temp returns "".
  EXPECT_EQ(plinth::Client_IO("").local_temp("x"), "");

  {
    auto out = io.open_write("dbs/main.sqlite");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->write("old", 3));
  }
  // local_temp creates an empty owner-only file and returns its path. The name is dot-prefixed and
  // sits in the same folder as the target stream.
  const std::string temp = io.local_temp("dbs/main.sqlite");
  ASSERT_NE(temp, "");
  struct stat st;
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(temp.rfind(tmp.file("backup/dbs/."), 0), 0u) << temp;  // hidden, beside the stream
  {
    plinth::File_IO f;
    ASSERT_TRUE(f.open_write(temp, 0600));
    ASSERT_TRUE(f.write("new", 3));
  }
  auto before = io.open_read("dbs/main.sqlite");
  // publish replaces the stream with the temporary: the temporary disappears and new readers see
  // "new". The reader opened before keeps "old", so the directory entry is replaced rather than
  // the old file rewritten.
  ASSERT_TRUE(io.publish(temp, "dbs/main.sqlite"));
  EXPECT_FALSE(exists(temp));
  auto after = io.open_read("dbs/main.sqlite");
  EXPECT_EQ(read_stream(*after), "new");
  EXPECT_EQ(read_stream(*before), "old") << "a reader keeps the stream it opened";

  // A fresh folder is made owner-only.
  const std::string deep = io.local_temp("sets/monday/x.sqlite");
  ASSERT_NE(deep, "");
  ASSERT_EQ(::stat(tmp.file("backup/sets/monday").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Client_IO, WritesAndReadsNamedStreams) {
  Temp_Dir tmp;
  plinth::Client_IO io(tmp.file("backup"));
  // Data with an embedded NUL and more than 70000 bytes shows streams are binary-clean and span
  // many reads.
  const std::string data = std::string("binary\0data", 11) + std::string(70000, 'd');
  {
    auto out = io.open_write("dbs/main.sqlite");
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    ASSERT_TRUE(out->write(data.data(), data.size()));
  }
  const std::string path = tmp.file("backup/dbs/main.sqlite");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The stream file must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto in = io.open_read("dbs/main.sqlite");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(read_stream(*in), data);

  // A missing stream gives null with ENOENT, and a folder under the root is not opened as a
  // stream.
  errno = 0;
  EXPECT_EQ(io.open_read("dbs/other.sqlite"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io.open_read("dbs"), nullptr) << "a folder is no stream";
}

}  // namespace
