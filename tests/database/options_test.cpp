/*
 * Tests how database::Options gets its settings: construction and clear() defaults, the flag bits,
 * folders derived from the environment, parsing an argument vector, and then reading configuration
 * files whose values override the arguments, with a connector list choosing which files apply when
 * no paths are given. Further cases round-trip the settings through the JSON form (dump then load)
 * and the argument string (build_args then parse). Others check that a password arrives only from
 * a private file in encrypted form, and that every setting appears in the README. The fixture
 * points APPDATA at a temporary folder and COMPONENT at "unit", so every folder Options derives,
 * and every file it reads or creates, lies below that folder.
 */
#include "models/database/options.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using database::Options;

namespace {

// Everything the options read or create lands below a throw-away APPDATA.
class Options_Test : public ::testing::Test {
protected:
  // Members are initialised in declaration order. tmp_ is declared before the environment guards,
  // so tmp_.path() already names a real folder when APPDATA is set to it; base_ comes before conf_
  // and var_ for the same reason.
  Options_Test()
      : appdata_("APPDATA", tmp_.path().c_str()),
        component_("COMPONENT", "unit"),
        base_("korvane/tessark/unit/"),
        conf_(base_ + "conf/database-conf.d/"),
        var_(base_ + "database-conf.d/") {}

  // parse_args takes a mutable vector and permutes it; give it its own copy.
  static bool parse(Options& o, std::vector<std::string> args) {
    // The pointers stay valid because `args` is this function's own copy and lives until
    // parse_args returns. The trailing null is not counted in argc.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return o.parse_args(static_cast<int>(args.size()), argv.data());
  }

  // Writes below the configuration folder (conf_) or the variable folder (var_), both relative to
  // the temporary folder; these are where Options looks for the connector list and its
  // per-connector files.
  std::string conf_file(const std::string& name, const std::string& text) const {
    return tmp_.write(conf_ + name, text);
  }
  std::string var_file(const std::string& name, const std::string& text) const {
    return tmp_.write(var_ + name, text);
  }

  test_support::Temp_Dir tmp_;
  test_support::Env_Guard appdata_;
  test_support::Env_Guard component_;
  std::string base_, conf_, var_;
};

// The constructor's defaults. clear() below empties the strings and restores the numbers and
// flags, except connect_timeout, which it sets to 0 rather than 5.
TEST_F(Options_Test, DefaultsAndClear) {
  Options o("main");
  EXPECT_EQ(o.name, "main");
  EXPECT_EQ(o.connect_timeout, 5);
  EXPECT_EQ(o.backup_pages_number, 1000);
  EXPECT_EQ(o.backup_sleep_msec, 100);
  EXPECT_EQ(o.max_conn_number, 5u);
  EXPECT_EQ(o.max_conn_pool_size, 2u);
  EXPECT_EQ(o.port, 0u);
  EXPECT_EQ(o.flags, 0u);

  o.connector = "sqlite";
  o.config_key_path = "/k";
  o.max_conn_number = 50;
  o.port = 3306;
  // set_flags ORs bits in; clear() must drop them all again.
  o.set_flags(Options::NO_BACKUP | Options::USE_DATABASE_NAME);
  o.clear();
  EXPECT_TRUE(o.name.empty());
  EXPECT_TRUE(o.connector.empty());
  EXPECT_TRUE(o.config_key_path.empty());
  EXPECT_EQ(o.connect_timeout, 0);  // unlike construction
  EXPECT_EQ(o.max_conn_number, 5u);
  EXPECT_EQ(o.port, 0u);
  EXPECT_EQ(o.flags, 0u);
}

TEST_F(Options_Test, Flags) {
  Options o;
  o.set_flags(Options::NO_BACKUP | Options::NO_SINGLE_TRANSACTION);
  EXPECT_TRUE(o.is_set(Options::NO_BACKUP));
  // is_set is true when any bit of the mask is set, not only when all of them are.
  EXPECT_TRUE(o.is_set(Options::PLAIN_PASSWORD | Options::NO_BACKUP));  // any of them
  EXPECT_FALSE(o.is_set(Options::PLAIN_PASSWORD));
  // clear_flags removes only the bits it is given, which leaves NO_SINGLE_TRANSACTION.
  o.clear_flags(Options::NO_BACKUP);
  EXPECT_EQ(o.flags, static_cast<unsigned int>(Options::NO_SINGLE_TRANSACTION));
}

TEST_F(Options_Test, Directories) {
  // The key folder is APPDATA, then "korvane/tessark", then COMPONENT, with no trailing slash; the
  // two configuration folders lie inside it.
  const std::string base = tmp_.path() + "/korvane/tessark/unit";
  EXPECT_EQ(Options::key_dir(), base);
  EXPECT_EQ(Options::config_dir(), base + "/conf/database-conf.d");
  EXPECT_EQ(Options::config_var_dir(), base + "/database-conf.d");
}

TEST_F(Options_Test, ParseArguments) {
  Options o("db");
  // The first element is an option, not a program name; junk between options is skipped.
  ASSERT_TRUE(parse(o, {"-c", "sqlite", "junk", "-l", "/data/db.sqlite", "-m", "meta", "-n", "10x", "-p",
                        "3", "-t", "abc", "--journal-mode", "WAL", "--backup-pages-number", "-7",
                        "--backup-sleep-msec", "25", "--no-single-transaction", "more junk"}));
  EXPECT_EQ(o.connector, "sqlite");
  EXPECT_EQ(o.path, "/data/db.sqlite");
  EXPECT_EQ(o.metadata, "meta");
  // "10x" gives its leading digits, 10. Below, "abc" for -t gives 0, and "-7" is taken as the
  // value of the option before it, not as an option.
  EXPECT_EQ(o.max_conn_number, 10u);
  EXPECT_EQ(o.max_conn_pool_size, 3u);
  EXPECT_EQ(o.connect_timeout, 0);
  EXPECT_EQ(o.journal_mode, "WAL");
  EXPECT_EQ(o.backup_pages_number, -7);
  EXPECT_EQ(o.backup_sleep_msec, 25);
  EXPECT_TRUE(o.is_set(Options::NO_SINGLE_TRANSACTION));
  EXPECT_FALSE(o.is_set(Options::NO_BACKUP));
  // Parsing leaves the name given at construction alone.
  EXPECT_EQ(o.name, "db");
}

TEST_F(Options_Test, LaterOptionWins) {
  Options o;
  ASSERT_TRUE(parse(o, {"-t", "1", "-c", "mysql", "-t", "2", "-c", "redis", "--no-backup"}));
  // Each repeat of an option overwrites the value set before it.
  EXPECT_EQ(o.connect_timeout, 2);
  EXPECT_EQ(o.connector, "redis");
  EXPECT_TRUE(o.is_set(Options::NO_BACKUP));
}

TEST_F(Options_Test, UnknownOptionsAreLoggedAndSkipped) {
  test_support::Log_Capture log;
  Options o;
  // Neither "-x" nor "--hostname" is known. Each is logged by its name without dashes, and "h" is
  // then skipped like any other stray word, so host stays empty.
  ASSERT_TRUE(parse(o, {"-x", "--hostname", "h", "-c", "sqlite"}));
  EXPECT_EQ(o.connector, "sqlite");
  EXPECT_TRUE(o.host.empty());
  EXPECT_EQ(log.count(LM_ERROR, "Unknown database options: 'x'.\n"), 1u) << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Unknown database options: 'hostname'.\n"), 1u) << log.dump();
}

TEST_F(Options_Test, KeyFileIsCreatedInKeyDirectory) {
  Options o;
  ASSERT_TRUE(parse(o, {"-c", "sqlite"}));
  // Without --config-key-path, parse points config_key_path at ".key" in the key folder and
  // creates that file readable and writable by its owner only (0600).
  const std::string key = tmp_.path() + "/" + base_ + ".key";
  EXPECT_EQ(o.config_key_path, key);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Options given;
  // A key path that is given is kept as written.
  ASSERT_TRUE(parse(given, {"--config-key-path", "/elsewhere/.key"}));
  EXPECT_EQ(given.config_key_path, "/elsewhere/.key");
}

TEST_F(Options_Test, NoConfigurationFilesLoadsNothing) {
  Options o("db");
  // With no connector list present nothing is loaded and the connector stays empty, yet both
  // connector-list paths are still filled in with their default places.
  ASSERT_TRUE(parse(o, {"-t", "30"}));
  EXPECT_EQ(o.connect_timeout, 30);
  EXPECT_TRUE(o.connector.empty());
  EXPECT_EQ(o.connector_config_path, tmp_.path() + "/" + conf_ + "connector.conf");
  EXPECT_EQ(o.connector_config_var_path, tmp_.path() + "/" + var_ + "connector.conf");
}

TEST_F(Options_Test, ExplicitConfigPathsAreReadInOrderAndSkipTheConnectorList) {
  // A connector list that would apply if it were read.
  conf_file("connector.conf", R"({"available": [{"name": "lst", "type": "sqlite"}], "default": "lst"})");
  // If the list were consulted, it would set user to "from-list"; the expectations below show it
  // is not.
  conf_file("lst.conf", R"({"user": "from-list"})");

  const std::string common = tmp_.write("a/common.conf", R"({"host": "common", "user": "u1", "port": 1})");
  const std::string cfg = tmp_.write("a/db.conf", R"({"host": "config", "port": 2, "charset": "utf8"})");
  const std::string common_var = tmp_.write("b/common.conf", R"({"host": "common-var", "port": 3})");
  const std::string cfg_var = tmp_.write("b/db.conf", R"({"port": 4})");

  Options o("db");
  // Files are read in the order common, config, common-var, var, each overriding the earlier ones
  // key by key. Host goes common, config, common-var; port goes 1, 2, 3, 4; user (only in common)
  // and charset (only in config) survive. connector_config_path stays empty because explicit paths
  // skip the connector list.
  ASSERT_TRUE(parse(o, {"--common-config-path", common, "--config-path", cfg, "--common-config-var-path",
                        common_var, "--config-var-path", cfg_var}));
  EXPECT_EQ(o.user, "u1");
  EXPECT_EQ(o.charset, "utf8");
  EXPECT_EQ(o.host, "common-var");
  EXPECT_EQ(o.port, 4u);
  EXPECT_TRUE(o.connector_config_path.empty());

  // Only a var path given: the common path, empty, contributes nothing.
  Options v("db");
  ASSERT_TRUE(parse(v, {"--config-var-path", cfg_var}));
  // Only the var file was read: port is 4, and user is empty because neither a common file nor the
  // list was consulted.
  EXPECT_EQ(v.port, 4u);
  EXPECT_TRUE(v.user.empty());
}

TEST_F(Options_Test, FilesOverrideArgumentsAndSubstituteEnvironment) {
  const std::string cfg = tmp_.write(
      "db.conf", R"({"connect-timeout": 10, "backup": true, "path": "$APPDATA/x.sqlite", "max-conn-number": 8})");
  Options o;
  // A file's settings win over the arguments. Connect timeout 30 becomes 10, "backup": true undoes
  // --no-backup, max-conn-number 2 becomes 8, and $APPDATA in the path is replaced from the
  // environment.
  ASSERT_TRUE(parse(o, {"-t", "30", "--no-backup", "-n", "2", "--config-path", cfg}));
  EXPECT_EQ(o.connect_timeout, 10);
  EXPECT_FALSE(o.is_set(Options::NO_BACKUP));
  EXPECT_EQ(o.max_conn_number, 8u);
  EXPECT_EQ(o.path, tmp_.path() + "/x.sqlite");
}

// Only the first reference of a file is substituted; one whose name is longer than any variable
// name the substitution can look up stays as written instead of overrunning its buffer.
TEST_F(Options_Test, FileEnvironmentSubstitutionEdges) {
  // The longest name the substitution looks up, set (an unset one is an error, below).
  test_support::Env_Guard long_name(std::string(4095, 'y').c_str(), "long");
  // Each row is a file's text and the host and user it must yield. In the first row only the first
  // reference is replaced. In the second, neither value changes. The third row's 5000-character
  // name stays as written, and the fourth row's 4095-character name becomes "long".
  struct Case {
    std::string text;
    std::string host;
    std::string user;
  } cases[] = {
      {R"({"host": "$APPDATA/h", "user": "$APPDATA/u"})", tmp_.path() + "/h", "$APPDATA/u"},
      {R"({"host": "a$", "user": "$APPDATA"})", "a$", "$APPDATA"},
      {R"({"host": "$)" + std::string(5000, 'x') + R"(", "user": "u"})", "$" + std::string(5000, 'x'), "u"},
      {R"({"host": "$)" + std::string(4095, 'y') + R"(", "user": "u"})", "long", "u"},
  };
  for (const Case& c : cases) {
    const std::string cfg = tmp_.write("env.conf", c.text);
    Options o;
    ASSERT_TRUE(parse(o, {"--config-path", cfg}));
    // substr(0, 40) keeps the long rows' failure messages short.
    EXPECT_EQ(o.host, c.host) << c.text.substr(0, 40);
    EXPECT_EQ(o.user, c.user) << c.text.substr(0, 40);
  }

  // An unset APPDATA stands for the per-user configuration folder here too.
  test_support::Env_Guard no_appdata("APPDATA", nullptr);
  test_support::Env_Guard xdg("XDG_CONFIG_HOME", tmp_.path().c_str());
  const std::string cfg = tmp_.write("env.conf", R"({"path": "$APPDATA/x.sqlite", "user": "$APPDATA"})");
  Options o;
  ASSERT_TRUE(parse(o, {"--config-path", cfg}));
  EXPECT_EQ(o.path, tmp_.path() + "/x.sqlite");
  EXPECT_EQ(o.user, "$APPDATA");
}

TEST_F(Options_Test, BackupFalseThenTrue) {
  const std::string off = tmp_.write("off.conf", R"({"backup": false})");
  const std::string on = tmp_.write("on.conf", R"({"backup": true})");

  Options a;
  // "backup": false sets NO_BACKUP, and a later file's "backup": true clears it again, so the last
  // file read decides.
  ASSERT_TRUE(parse(a, {"--config-path", off}));
  EXPECT_TRUE(a.is_set(Options::NO_BACKUP));

  Options b;
  ASSERT_TRUE(parse(b, {"--config-path", off, "--config-var-path", on}));
  EXPECT_FALSE(b.is_set(Options::NO_BACKUP));
}

// A file that exists but cannot be used stops the record, naming the file and why: running with
// the rest of the configuration would drop that file's settings silently. A missing file is no
// error.
TEST_F(Options_Test, UnusableFilesFailTheRecordAndSayWhy) {
  // The good var file is passed in every row, so a failure can only come from the common file
  // under test.
  const std::string good = tmp_.write("good.conf", R"({"user": "u"})");
  // The rows are a trailing comma, a file cut off mid-value, a JSON array, an unset environment
  // variable, a device and a folder. Each message names the file and says where or why it failed.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {tmp_.write("bad.conf", "{\n  \"host\": \"h\",\n}"),
       "Failed to parse configuration file '" + tmp_.file("bad.conf") + "': line 3, column 1: parse error: "},
      {tmp_.write("cut.conf", "{\"host\": "),
       "Failed to parse configuration file '" + tmp_.file("cut.conf") + "': line 1, column 10: "},
      {tmp_.write("arr.conf", R"([{"host": "x"}])"),
       "Configuration file '" + tmp_.file("arr.conf") + "' is not a JSON object."},
      {tmp_.write("env.conf", R"({"path": "$NOPE_NOT_SET_ANYWHERE/x.db"})"),
       "Configuration file '" + tmp_.file("env.conf") + "' refers to $NOPE_NOT_SET_ANYWHERE, which is not set."},
      {"/dev/zero", "Failed to read configuration file '/dev/zero': not a regular file"},
      {tmp_.path(), "Failed to read configuration file '" + tmp_.path() + "': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test_support::Log_Capture log;
    Options o;
    // parse returns false and the log holds the row's message.
    EXPECT_FALSE(parse(o, {"--common-config-path", c.path, "--config-var-path", good}));
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << log.dump();
  }
  Options o;
  // A missing common file is skipped, and the var file's user still applies.
  EXPECT_TRUE(parse(o, {"--common-config-path", tmp_.file("missing.conf"), "--config-var-path", good}));
  EXPECT_EQ(o.user, "u");
}

TEST_F(Options_Test, NumericOptionsKeepTheirConversionAndWarn) {
  test_support::Log_Capture log;
  Options o("db");
  // -n "10x" keeps 10 and -p "abc" keeps 0, each with a warning. The largest 64-bit value for -t
  // is kept but warned about, while --backup-sleep-msec is cut to 60000 as well as warned about.
  // The config path names a file that does not exist, so nothing is read from files.
  ASSERT_TRUE(parse(o, {"-n", "10x", "-p", "abc", "-t", "9223372036854775807", "--backup-sleep-msec", "99999999999",
                        "--backup-pages-number", "7", "--config-path", tmp_.file("none.conf")}));
  EXPECT_EQ(o.max_conn_number, 10u);
  EXPECT_EQ(o.max_conn_pool_size, 0u);
  EXPECT_EQ(o.connect_timeout, 9223372036854775807LL);
  EXPECT_EQ(o.backup_sleep_msec, 60000) << "a pause between backup steps is bounded";
  EXPECT_EQ(o.backup_pages_number, 7);
  EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': option -n value '10x' is not wholly a number; taken as 10."))
      << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': option -p value 'abc' is not wholly a number; taken as 0."));
  EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': option -t value '9223372036854775807' is outside its sensible range"));
  EXPECT_TRUE(log.contains(LM_WARNING, "option --backup-sleep-msec value '99999999999' is outside its sensible range"));
  // A value inside its range is accepted without any report.
  EXPECT_FALSE(log.contains("backup-pages-number")) << "a sensible value is not reported";
}

TEST_F(Options_Test, DefaultConnectorIsTriedFirst) {
  // The list's default, "b", is tried before "a". b.conf becomes the common file, and "b-db.conf"
  // in the var folder (connector name, '-', database name) becomes the var file, whose host
  // overrides the common one.
  conf_file("connector.conf", R"({"available": [{"name": "a", "type": "sqlite"}, {"name": "b", "type": "mysql"}],
                                  "default": "b"})");
  conf_file("a.conf", R"({"connector": "sqlite"})");
  conf_file("b.conf", R"({"connector": "mysql", "host": "common"})");
  var_file("b-db.conf", R"({"host": "mine"})");

  Options o("db");
  ASSERT_TRUE(parse(o, {}));
  EXPECT_EQ(o.connector, "mysql");
  EXPECT_EQ(o.host, "mine");
  EXPECT_EQ(o.common_config_path, tmp_.path() + "/" + conf_ + "b.conf");
  EXPECT_EQ(o.config_var_path, tmp_.path() + "/" + var_ + "b-db.conf");
}

TEST_F(Options_Test, RequiredArgumentsDecideWhichConnectorApplies) {
  // The default lacks "port" ("" does not count); "b" has a numeric port, which counts.
  conf_file("connector.conf", R"({"available": [
      {"name": "a", "type": "mysql", "required_args": ["host", "port"]},
      {"name": "b", "type": "mysql", "required_args": ["host", 7, "port"]},
      {"name": "c", "type": "mysql"}],
    "default": "a"})");
  conf_file("a.conf", R"({"connector": "a-type", "host": "ha", "port": ""})");
  conf_file("b.conf", R"({"connector": "b-type", "host": "hb"})");
  var_file("b-db.conf", R"({"port": 3306})");
  conf_file("c.conf", R"({"connector": "c-type"})");

  // The default "a" fails, because its port is "" and an empty string does not fill a required
  // argument. "b" is tried next: its host comes from b.conf and its port from b-db.conf, so the
  // two files together meet its list, in which the number 7 counts for nothing. So "b" applies
  // before "c" is reached.
  Options o("db");
  ASSERT_TRUE(parse(o, {}));
  EXPECT_EQ(o.connector, "b-type");
  EXPECT_EQ(o.port, 3306u);
}

TEST_F(Options_Test, NoQualifyingConnectorLeavesArgumentsAlone) {
  // The default names nothing listed, so every connector is tried in order; none qualifies.
  var_file("connector.conf", R"({"available": [{"name": "a", "required_args": ["path"]},
                                              {"name": "b", "required_args": ["path"]}],
                                "default": "zzz"})");
  conf_file("a.conf", R"({"host": "ha"})");
  conf_file("b.conf", R"({"host": "hb", "path": ""})");

  // The list here lies in the var folder. "a" has no path and "b" has an empty one, so neither
  // applies: the -c value stands and neither connector's host is taken.
  Options o("db");
  ASSERT_TRUE(parse(o, {"-c", "sqlite"}));
  EXPECT_EQ(o.connector, "sqlite");
  EXPECT_TRUE(o.host.empty());
  // The paths keep the last connector tried.
  EXPECT_EQ(o.config_path, tmp_.path() + "/" + conf_ + "b-db.conf");
}

TEST_F(Options_Test, LoadConnectorConfs) {
  // Of the base file's five entries, the two that are not objects are dropped, and required_args
  // keeps only its strings, so 3 and null go. "y" has no type, and the second "x" stays a separate
  // entry. The second file overrides only the default.
  const std::string base = tmp_.write("c1.conf", R"({"available": [
      {"name": "x", "type": "sqlite", "required_args": ["path", 3, null, "user"]},
      "not an object", 5,
      {"name": "y"},
      {"name": "x", "type": "redis"}],
    "default": "y"})");
  const std::string over = tmp_.write("c2.conf", R"({"default": "x"})");

  Options o;
  Options::Connector_Confs confs = o.load_connector_confs(base.c_str(), over.c_str());
  ASSERT_EQ(confs.connectors.size(), 3u);
  EXPECT_EQ(confs.connectors[0].type, "sqlite");
  EXPECT_EQ(confs.connectors[0].required_args, (std::vector<std::string>{"path", "user"}));
  EXPECT_TRUE(confs.connectors[1].type.empty());
  // The later file's default wins, and of two entries with that name the last one.
  EXPECT_EQ(confs.default_connector, &confs.connectors[2]);

  // A null path and an empty path each give no entries and no default.
  Options::Connector_Confs none = o.load_connector_confs(nullptr, "");
  EXPECT_TRUE(none.connectors.empty());
  EXPECT_EQ(none.default_connector, nullptr);
}

// default_connector points into `connectors`, so a copy or a move must point it at the same index
// of its own vector. Copied as a bare pointer, it would still point into the source.
TEST_F(Options_Test, ConnectorConfsCopiesPointIntoTheirOwnList) {
  Options::Connector_Confs confs;
  confs.connectors.resize(3);
  confs.connectors[1].name = "mid";
  confs.default_connector = &confs.connectors[1];

  Options::Connector_Confs copy(confs);
  ASSERT_NE(copy.default_connector, nullptr);
  EXPECT_EQ(copy.default_connector, &copy.connectors[1]);

  Options::Connector_Confs assigned;
  assigned = confs;
  EXPECT_EQ(assigned.default_connector, &assigned.connectors[1]);

  // Moving from `copy`, itself a copy of confs, still yields a pointer into the new object's list,
  // naming the same entry.
  Options::Connector_Confs moved(std::move(copy));
  EXPECT_EQ(moved.default_connector, &moved.connectors[1]);
  EXPECT_EQ(moved.default_connector->name, "mid");

  Options::Connector_Confs move_assigned;
  move_assigned = std::move(assigned);
  EXPECT_EQ(move_assigned.default_connector, &move_assigned.connectors[1]);

  // A null default stays null in the copy.
  Options::Connector_Confs no_default;
  no_default.connectors.resize(1);
  Options::Connector_Confs c2(no_default);
  EXPECT_EQ(c2.default_connector, nullptr);
}

// Gives every setting a value other than its default, so dump, load and build_args each have
// something to show for all of them. The password is there to check that build_args never writes
// it.
Options full_options() {
  Options o("full");
  o.connector = "mysql";
  o.metadata = "meta";
  o.host = "db.local";
  o.path = "/p";
  o.journal_mode = "WAL";
  o.user = "admin";
  o.password = "hunter2";
  o.ssl_key = "k.pem";
  o.ssl_certificate = "c.pem";
  o.ssl_ca = "ca.pem";
  o.ssl_ca_path = "/ca";
  o.ssl_cipher = "AES";
  o.charset = "utf8mb4";
  o.collation = "utf8mb4_bin";
  o.init_command = "SET x=1";
  o.backend_config_path = "/b.cnf";
  o.key_prefix = "kp";
  o.connect_timeout = 11;
  o.command_timeout = 18;
  o.backup_pages_number = 12;
  o.backup_sleep_msec = 13;
  o.max_conn_number = 14;
  o.max_conn_pool_size = 15;
  o.port = 3306;
  o.busy_timeout = 16;
  o.restore_wait = 17;
  o.set_flags(Options::NO_BACKUP | Options::NO_SINGLE_TRANSACTION);
  return o;
}

TEST_F(Options_Test, DumpAndLoadRoundTrip) {
  const Options src = full_options();
  json_spirit::Object obj;
  // The object already holds "connector", which dump overwrites, and "unrelated", which dump
  // leaves alone.
  obj["connector"] = "replaced";
  obj["unrelated"] = 1;
  ASSERT_TRUE(src.dump(obj));
  EXPECT_EQ(obj.size(), 31u);  // the 30 keys of the JSON form plus the one that was there
  EXPECT_EQ(obj["connector"].get_str(), "mysql");
  // The JSON form has "backup" instead of the flag; it is true unless NO_BACKUP is set.
  EXPECT_FALSE(obj["backup"].get_bool());
  EXPECT_EQ(obj["ssl-ca_path"].get_str(), "/ca");
  EXPECT_EQ(obj["port"].get_int64(), 3306);

  // Loading into another record and dumping again must give the same object as dumping the source.
  // So "unrelated" is not kept, and every JSON key survives the trip.
  Options dst("other");
  ASSERT_TRUE(dst.load(obj));
  json_spirit::Object again;
  dst.dump(again);
  json_spirit::Object expected;
  src.dump(expected);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(dst.name, "other");  // not part of the JSON form
  // NO_SINGLE_TRANSACTION has no JSON key, so it does not travel; NO_BACKUP does, through
  // "backup".
  EXPECT_FALSE(dst.is_set(Options::NO_SINGLE_TRANSACTION));
  EXPECT_TRUE(dst.is_set(Options::NO_BACKUP));

  // Empty strings are written too, and an absent key leaves the member alone.
  json_spirit::Object defaults;
  Options().dump(defaults);
  // Even a default record writes all 30 keys, empty strings included.
  EXPECT_EQ(defaults.size(), 30u);
  EXPECT_EQ(defaults["user"].get_str(), "");
  EXPECT_TRUE(defaults["backup"].get_bool());
  Options keep = full_options();
  // Loading an object that holds only "user" changes only the user; host and flags keep
  // full_options' values.
  keep.load(json_spirit::Object{{"user", "u2"}});
  EXPECT_EQ(keep.user, "u2");
  EXPECT_EQ(keep.host, "db.local");
  EXPECT_TRUE(keep.is_set(Options::NO_BACKUP));
}

TEST_F(Options_Test, BuildArgs) {
  std::string text;
  ASSERT_TRUE(Options().build_args(text));
  // build_args replaces the text rather than appending to it. Default values give only the numeric
  // settings; with no connector the text starts with the space that separates -c from -n.
  EXPECT_EQ(text, " -n 5 -p 2 -t 5 --backup-pages-number 1000 --backup-sleep-msec 100");

  ASSERT_TRUE(full_options().build_args(text));
  // Every field appears. The password appears only as "******", the init command is quoted because
  // it holds a space, and the waits and the command timeout appear because they differ from their
  // defaults.
  EXPECT_EQ(text,
            "-c mysql -m meta -l /p -n 14 -p 15 -t 11 --host db.local --port 3306 --user admin"
            " --password ****** --ssl-key k.pem --ssl-certificate c.pem --ssl-ca ca.pem --ssl-ca-path /ca"
            " --ssl-cipher AES --charset utf8mb4 --collation utf8mb4_bin --init-command \"SET x=1\""
            " --journal-mode WAL --backup-pages-number 12 --backup-sleep-msec 13 --backend-config-path /b.cnf"
            " --no-backup --no-single-transaction --key-prefix kp --command-timeout 18 --busy-timeout 16 --restore-wait 17");
  // The password itself must appear nowhere in the text.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// The pool's extensions: off (or, for the counters, on) unless set, in all three forms.
TEST_F(Options_Test, PoolExtensionSettings) {
  // By default neither extension runs (0) and the counters are on.
  Options defaults;
  EXPECT_EQ(defaults.validate_idle_after, 0);
  EXPECT_EQ(defaults.leak_warning_after, 0);
  EXPECT_FALSE(defaults.is_set(Options::NO_POOL_METRICS));

  Options o("db");
  // An explicit config path skips the connector list, and /dev/null adds no settings, so the
  // arguments' values stand; the cases below rely on this throughout.
  ASSERT_TRUE(parse(o, {"--validate-idle-after", "30", "--leak-warning-after", "600", "--no-pool-metrics",
                        "--config-path", "/dev/null"}));
  EXPECT_EQ(o.validate_idle_after, 30);
  EXPECT_EQ(o.leak_warning_after, 600);
  EXPECT_TRUE(o.is_set(Options::NO_POOL_METRICS));
  std::string text;
  ASSERT_TRUE(o.build_args(text));
  // The argument string carries all three settings.
  EXPECT_NE(text.find(" --validate-idle-after 30 --leak-warning-after 600 --no-pool-metrics"), std::string::npos)
      << text;

  json_spirit::Object obj;
  ASSERT_TRUE(o.dump(obj));
  EXPECT_EQ(obj["validate-idle-after"].get_int64(), 30);
  EXPECT_EQ(obj["leak-warning-after"].get_int64(), 600);
  // The JSON key has the opposite sense to the flag: NO_POOL_METRICS set is written as
  // "pool-metrics": false.
  EXPECT_FALSE(obj["pool-metrics"].get_bool());
  Options loaded;
  ASSERT_TRUE(loaded.load(json_spirit::Object{{"validate-idle-after", 5}, {"leak-warning-after", 7}}));
  EXPECT_EQ(loaded.validate_idle_after, 5);
  EXPECT_EQ(loaded.leak_warning_after, 7);
  // An object without "pool-metrics" leaves the flag as it was; the next load sets it with false.
  EXPECT_FALSE(loaded.is_set(Options::NO_POOL_METRICS));
  ASSERT_TRUE(loaded.load(json_spirit::Object{{"pool-metrics", false}}));
  EXPECT_TRUE(loaded.is_set(Options::NO_POOL_METRICS));
}

// The lock wait of SQLite and the wait of a restore are settings of their own: a record's connect
// timeout (0 unless set) says nothing about either. Unset, the busy timeout is 0 ("from the
// connect timeout, else the default") and the restore wait its default, after clear() too.
TEST_F(Options_Test, WaitSettings) {
  // A constructed record and a cleared record must agree on the waits, even though they differ in
  // connect_timeout (see DefaultsAndClear).
  for (const bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "constructed");
    Options o;
    if (cleared) o.clear();
    EXPECT_EQ(o.busy_timeout, 0);
    EXPECT_EQ(o.restore_wait, Options::DEFAULT_RESTORE_WAIT);
    EXPECT_GE(Options::DEFAULT_RESTORE_WAIT, 30);
    std::string text;
    ASSERT_TRUE(o.build_args(text));
    // At their defaults, neither wait is written to the argument string.
    EXPECT_EQ(text.find("--busy-timeout"), std::string::npos) << text;
    EXPECT_EQ(text.find("--restore-wait"), std::string::npos) << text;
  }

  Options o("db");
  ASSERT_TRUE(parse(o, {"--busy-timeout", "250", "--restore-wait", "90", "--config-path", "/dev/null"}));
  EXPECT_EQ(o.busy_timeout, 250);
  EXPECT_EQ(o.restore_wait, 90);
  std::string text;
  ASSERT_TRUE(o.build_args(text));
  EXPECT_NE(text.find(" --busy-timeout 250 --restore-wait 90"), std::string::npos) << text;

  // -1 is how a busy timeout says "never wait"; below that, and a negative restore wait, warn.
  {
    test_support::Log_Capture log;
    Options n("neg");
    ASSERT_TRUE(parse(n, {"--busy-timeout", "-1", "--config-path", "/dev/null"}));
    // -1 is accepted without a warning.
    EXPECT_EQ(n.busy_timeout, -1);
    EXPECT_FALSE(log.contains(LM_WARNING, "")) << log.dump();
    // The same record is parsed a second time, now with -5 and a restore wait of -1, and each is
    // warned about under the record's name.
    ASSERT_TRUE(parse(n, {"--busy-timeout", "-5", "--restore-wait", "-1", "--config-path", "/dev/null"}));
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'neg': option --busy-timeout value '-5' is outside")) << log.dump();
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'neg': option --restore-wait value '-1' is outside")) << log.dump();
  }

  json_spirit::Object obj;
  ASSERT_TRUE(o.dump(obj));
  // Both waits appear in the JSON form.
  EXPECT_EQ(obj["busy-timeout"].get_int64(), 250);
  EXPECT_EQ(obj["restore-wait"].get_int64(), 90);
  // A configuration file wins over the arguments, as for every setting.
  const std::string file = conf_file("waits.conf", R"({"busy-timeout": 1500, "restore-wait": 45})");
  Options f("db");
  ASSERT_TRUE(parse(f, {"--busy-timeout", "10", "--restore-wait", "5", "--config-path", file}));
  // The file's 1500 and 45 replace the arguments' 10 and 5.
  EXPECT_EQ(f.busy_timeout, 1500);
  EXPECT_EQ(f.restore_wait, 45);
}

// A server database from an option string alone: each option fills the field its JSON key fills,
// and a configuration file read afterwards still wins.
TEST_F(Options_Test, ServerOptions) {
  Options o("db");
  ASSERT_TRUE(parse(o, {"-c", "mysql", "--host", "db1:3306,db2", "--port", "3307", "--user", "app", "--key-prefix",
                        "kp", "--charset", "latin1", "--sentinels", "s1:26379,s2:26379", "--master-name", "main",
                        "--config-path", "/dev/null"}));
  // The host list is kept as written, with the separate port beside it; the key-value settings
  // (key prefix, sentinels, master name) come from their own options.
  EXPECT_EQ(o.host, "db1:3306,db2");
  EXPECT_EQ(o.port, 3307u);
  EXPECT_EQ(o.user, "app");
  EXPECT_EQ(o.key_prefix, "kp");
  EXPECT_EQ(o.charset, "latin1");
  EXPECT_EQ(o.sentinels, "s1:26379,s2:26379");
  EXPECT_EQ(o.master_name, "main");

  {
    test_support::Log_Capture log;
    Options p("db");
    ASSERT_TRUE(parse(p, {"--port", "70000", "--config-path", "/dev/null"}));
    // 70000 is parsed but warned about as outside its range.
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': option --port value '70000' is outside its sensible range"))
        << log.dump();
  }

  const std::string file = conf_file("server.conf", R"({"host": "from-file", "port": 4000, "charset": "utf8mb4"})");
  Options f("db");
  ASSERT_TRUE(parse(f, {"--host", "h", "--port", "1", "--user", "u", "--charset", "latin1", "--config-path", file}));
  // The file overrides host, port and charset. The user, absent from the file, keeps the
  // argument's value.
  EXPECT_EQ(f.host, "from-file");
  EXPECT_EQ(f.port, 4000u);
  EXPECT_EQ(f.charset, "utf8mb4");
  EXPECT_EQ(f.user, "u");
}

// What build_args writes, parse reads back: every setting that an argument string may carry
// comes back with the value it had (the password, shown only as present, excepted).
TEST_F(Options_Test, BuildArgsReadsBack) {
  Options src = full_options();
  // The password is cleared because build_args would otherwise write "--password ******", which
  // parse refuses (see PasswordFile).
  src.password.clear();
  src.sentinels = "s1:1,s2:2";
  src.master_name = "m";
  src.log_redact = "pin,cvv";
  src.slow_statement_ms = 250;
  src.validate_idle_after = 9;
  src.leak_warning_after = 19;
  src.table_names = {{"audit_log", "audit_2"}, {"events", "ev"}};
  src.set_flags(Options::NO_POOL_METRICS);
  std::string text;
  ASSERT_TRUE(src.build_args(text));

  Options dst("full");
  // This parse overload takes the whole argument string. The explicit config path keeps the
  // connector list and files out, and the key path is given so that parse derives none.
  ASSERT_TRUE(dst.parse(text + " --config-path /dev/null --config-key-path /k"));
  json_spirit::Object want, got;
  src.dump(want);
  dst.dump(got);
  std::size_t compared = 0;
  // Compares, key by key, every setting that the argument string carries and the JSON form holds,
  // the password excepted.
  for (const Options::Setting_Info& s : Options::settings()) {
    if (!s.parsed || s.json_key == nullptr || std::string(s.json_key) == "password") continue;
    SCOPED_TRACE(s.json_key);
    ASSERT_EQ(want.count(s.json_key), 1u);
    EXPECT_EQ(got[s.json_key], want[s.json_key]);
    ++compared;
  }
  // At least 20 settings must have been compared, so a settings() list that shrank or came back
  // empty cannot pass unnoticed.
  EXPECT_GE(compared, 20u);
  // The flags are compared directly.
  EXPECT_EQ(dst.flags, src.flags);  // --no-single-transaction has no JSON key
}

// The password comes from a file holding its configuration form, as the JSON key "password"
// holds it; the file is refused, as a key file is, when others may read it. No option takes the
// password itself.
TEST_F(Options_Test, PasswordFile) {
  const std::string key_file = tmp_.file("k/.key");
  std::string form;
  // Encrypts the test password with the key file into its configuration form, the text the
  // "password" JSON key would hold. It is then written to the file with a line feed after it.
  ASSERT_TRUE(plinth::encrypt_secure_string(plinth::secure_string("s3cret"), key_file, form));
  const std::string good = tmp_.write("pw/good", form + "\n");
  // Mode 0600, owner only, which the file must have to be accepted.
  ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
  {
    Options o("db");
    ASSERT_TRUE(parse(o, {"-c", "mysql", "--password-file", good, "--config-key-path", key_file, "--config-path",
                          "/dev/null"}));
    // The record holds the encrypted form, not the plain text; decrypting it with the record's key
    // path gives the plain text back.
    EXPECT_EQ(o.password, form);
    plinth::secure_string plain;
    ASSERT_TRUE(plinth::decrypt_secure_string(o.password, o.config_key_path, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "s3cret");
    std::string text;
    ASSERT_TRUE(o.build_args(text));
    // The argument string shows only that a password is present.
    EXPECT_NE(text.find(" --password ******"), std::string::npos) << text;
    EXPECT_EQ(text.find(form), std::string::npos) << text;
  }

  const std::string open_to_group = tmp_.write("pw/group", form);
  ASSERT_EQ(::chmod(open_to_group.c_str(), 0640), 0);
  // The rows are a file the group may read, a missing file, a folder, and the options --password
  // and --pass. Each is refused with its message, which the log prefixes with the database's name.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--password-file", open_to_group},
       "password file '" + open_to_group + "' is accessible by group or others (mode 0640) and is refused"},
      {{"--password-file", tmp_.file("pw/missing")},
       "cannot read password file '" + tmp_.file("pw/missing") + "': No such file or directory"},
      {{"--password-file", tmp_.path()}, "cannot read password file '" + tmp_.path() + "': not a regular file"},
      {{"--password", "hunter2"}, "option --password is refused: no option takes a password in clear"},
      {{"--pass", "hunter2"}, "option --pass is refused"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    test_support::Log_Capture log;
    Options o("db");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config-path", "/dev/null"});
    // In each row, parse fails and logs the row's message. It never logs the password that was
    // passed, and the record's password stays empty.
    EXPECT_FALSE(parse(o, args));
    EXPECT_TRUE(log.contains(LM_ERROR, "Database 'db': " + c.message)) << log.dump();
    EXPECT_FALSE(log.contains("hunter2")) << log.dump();
    EXPECT_TRUE(o.password.empty());
  }
}

// Every setting is in the README's configuration reference: by its option where an argument
// string carries it, by its JSON key otherwise.
TEST_F(Options_Test, EverySettingIsDocumented) {
  std::string readme;
  // The reference runs from its heading to the next second-level heading. When no heading follows,
  // it runs to the end of the file, since substr clips a count that goes past the end.
  ASSERT_TRUE(plinth::read_all(std::string(TESSARK_SOURCE_DIR) + "/README.md", readme));
  const std::string::size_type from = readme.find("## Configuration reference");
  ASSERT_NE(from, std::string::npos);
  const std::string reference = readme.substr(from, readme.find("\n## ", from + 1) - from);
  for (const Options::Setting_Info& s : Options::settings()) {
    EXPECT_NE(s.meaning, nullptr);
    if (s.parsed) {
      // Options are matched from the opening backtick only, so "`--port <n>`" also matches. JSON
      // keys must appear with a backtick on both sides.
      EXPECT_NE(reference.find("`" + std::string(s.option)), std::string::npos) << s.option;
    }
    if (s.json_key != nullptr) {
      EXPECT_NE(reference.find("`" + std::string(s.json_key) + "`"), std::string::npos) << s.json_key;
    }
  }
}

// The key-value links' command timeout: its own setting, 30 seconds unless set, in all three
// forms; the argument string shows it only when it is not the default.
TEST_F(Options_Test, CommandTimeout) {
  // The command timeout defaults to 30 seconds, separately from the connect timeout.
  EXPECT_EQ(Options().command_timeout, 30);
  Options o("db");
  ASSERT_TRUE(parse(o, {"-t", "2", "--command-timeout", "120", "--config-path", "/dev/null"}));
  // -t sets only the connect timeout; --command-timeout sets its own value.
  EXPECT_EQ(o.connect_timeout, 2);
  EXPECT_EQ(o.command_timeout, 120);
  std::string text;
  ASSERT_TRUE(o.build_args(text));
  EXPECT_NE(text.find(" --command-timeout 120"), std::string::npos) << text;
  json_spirit::Object obj;
  ASSERT_TRUE(o.dump(obj));
  EXPECT_EQ(obj["command-timeout"].get_int64(), 120);
  Options loaded;
  // 0 is accepted from JSON.
  ASSERT_TRUE(loaded.load(json_spirit::Object{{"command-timeout", 0}}));
  EXPECT_EQ(loaded.command_timeout, 0);
  // A default record leaves the option out of its argument string.
  ASSERT_TRUE(Options("d").build_args(text));
  EXPECT_EQ(text.find("--command-timeout"), std::string::npos) << text;
}

}  // namespace
