/*
 * Checks Config, a tree of values loaded from YAML and read by dotted keys. Config(true) lets
 * environment variables answer before the tree, while Config(false) leaves only the tree and the
 * default the caller passes. A key absent from both gives that default, but a tree value of the
 * wrong kind throws instead. Two pieces of state outlive a single Config: the process environment,
 * which EnvGuard restores, and the settings document that new Configs start from, which the last
 * test empties again.
 */
#include "common/config.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/errors.h"

namespace virel {
namespace {

// Sets (or clears) one environment variable for the life of the guard.
class EnvGuard {
public:
  // The old value is copied into old_ before setenv or unsetenv runs, because the pointer from
  // getenv may not stay valid once the variable changes. A value of nullopt clears the variable,
  // while an empty string sets it to empty.
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Guards are destroyed in reverse order of construction, so nested guards on one name unwind to
  // the value from before the outermost.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  std::string name_;
  // Stays nullopt if the variable was unset, which keeps that state apart from one set to an empty
  // string.
  std::optional<std::string> old_;
};

// Dots turn into underscores and letters into capitals, while underscores already in the key stay.
// Different keys can therefore share one variable.
TEST(ConfigTest, EnvironmentNameOfKey) {
  EXPECT_EQ(config_env_name("backup.io_threads"), "BACKUP_IO_THREADS");
  EXPECT_EQ(config_env_name("aws_connection_pool.max_idle"), "AWS_CONNECTION_POOL_MAX_IDLE");
}

TEST(ConfigTest, EmptyTreeGivesTheCallersDefaults) {
  Config config(false);
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 6u);
  EXPECT_TRUE(config.get_bool("backup.io_thread_background_priority", true));
  EXPECT_EQ(config.get_string("replication_server.max_receive_message_size", "8M"), "8M");
  EXPECT_EQ(config.get_string("logs.tlskeys.path", ""), "");
  EXPECT_EQ(config.get_int("aws_connection_pool.max_idle", 10), 10u);
  EXPECT_FALSE(config.has("backup"));
}

enum class Getter { Int, Bool, String };

struct EnvCase {
  const char* value;
  Getter getter;
  // Read for Getter::Int alone. Negative numbers appear as their 64-bit two's complement, so -1 is
  // expected as all ones, and text without leading digits as 0 rather than the default.
  uint64_t int_result;
  bool bool_result;
};

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Each value is read once with the mode on (expect the result) and once with
// it off (expect the default, whatever the environment holds).
const std::vector<EnvCase> kEnvCases = {
    {"3", Getter::Int, 3, false},
    {"-1", Getter::Int, kAllOnes, false},
    {"abc", Getter::Int, 0, false},
    {"  42 threads", Getter::Int, 42, false},
    {"+7", Getter::Int, 7, false},
    {"", Getter::Int, 0, false},
    // As strtol where long has 32 bits: saturated at the limits.
    {"99999999999", Getter::Int, 2147483647, false},
    {"-99999999999", Getter::Int, static_cast<uint64_t>(int64_t{-2147483648}), false},
    {"Yes", Getter::Bool, 0, true},
    {"yes", Getter::Bool, 0, true},
    {"True", Getter::Bool, 0, true},
    {"true", Getter::Bool, 0, true},
    {"1", Getter::Bool, 0, true},
    {"No", Getter::Bool, 0, false},
    {"false", Getter::Bool, 0, false},
    {"0", Getter::Bool, 0, false},
    {"", Getter::Bool, 0, false},
    {"8M", Getter::String, 0, false},
    {"", Getter::String, 0, false},
};

// Precedence is environment, then tree, then default. With the mode on, a variable that is set but
// empty still counts as an answer: 0, false or the empty string.
TEST(ConfigTest, EnvironmentOverridesOnlyInThatMode) {
  for (const auto& c : kEnvCases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    EnvGuard env("SECTION_KEY", std::string(c.value));
    Config on(true);
    Config off(false);
    // The tree holds something else, so that the source of an answer shows.
    on.load_yaml("section: {key: 5}");
    off.load_yaml("section: {key: 5}");
    switch (c.getter) {
      case Getter::Int:
        EXPECT_EQ(on.get_int("section.key", 6), c.int_result);
        EXPECT_EQ(off.get_int("section.key", 6), 5u);
        // This key is in neither place the reader looks, so the default of 6 comes back, distinct
        // from the 5 in the tree.
        EXPECT_EQ(off.get_int("section.other", 6), 6u);
        break;
      case Getter::Bool: {
        // The flag gets a key of its own that the tree lacks, so the reader with the mode off must
        // hand back whichever default it is given.
        EnvGuard flag("SECTION_FLAG", std::string(c.value));
        // The default is the opposite of the expected result, so a getter that ignored the
        // variable and fell back would fail here.
        EXPECT_EQ(on.get_bool("section.flag", !c.bool_result), c.bool_result);
        EXPECT_TRUE(off.get_bool("section.flag", true));
        EXPECT_FALSE(off.get_bool("section.flag", false));
        break;
      }
      case Getter::String:
        EXPECT_EQ(on.get_string("section.key", "dflt"), c.value);
        EXPECT_EQ(off.get_string("section.key", "dflt"), "5");
        break;
    }
  }
}

// Both spellings map to ONLY_IN_ENV, so one variable satisfies either key. With skip_env, or with
// the mode off, only the tree counts, and it is empty.
TEST(ConfigTest, HasConsultsTheEnvironmentUnlessSkipped) {
  EnvGuard env("ONLY_IN_ENV", std::string("x"));
  Config on(true);
  Config off(false);
  EXPECT_TRUE(on.has("only.in.env"));
  EXPECT_TRUE(on.has("only_in.env"));
  EXPECT_FALSE(on.has("only.in.env", /*skip_env=*/true));
  EXPECT_FALSE(off.has("only.in.env"));
}

TEST(ConfigTest, FindNodeOfMissingKeyNamesTheKey) {
  Config config(false);
  config.load_yaml("backup: {io_threads: 4}");
  // The lock is held for as long as the nodes returned by find_node are in use. The getters are
  // called without it in the other tests.
  std::lock_guard lock(config.mutex());
  EXPECT_EQ(config.find_node("backup.io_threads").as<int>(), 4);
  try {
    config.find_node("backup.missing");
    FAIL() << "find_node did not throw";
  } catch (const zuz_error& e) {
    EXPECT_STREQ(e.what(), "config value not found: backup.missing");
  }
}

TEST(ConfigTest, ReadsValuesFromTheTree) {
  Config config(false);
  config.load_yaml(R"(
backup:
  io_threads: 4
  io_thread_background_priority: false
  nothing: ~
  nested: {a: 1}
  list: [1, 2]
  text: hello world
"":
  "":
    empty_parts: 9
)");
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 4u);
  EXPECT_FALSE(config.get_bool("backup.io_thread_background_priority", true));
  EXPECT_EQ(config.get_string("backup.text", ""), "hello world");
  EXPECT_EQ(config.get_string("backup.io_threads", ""), "4");
  // A null node is present, so its text form comes back and the default is not used.
  EXPECT_EQ(config.get_string("backup.nothing", "dflt"), "null");
  EXPECT_EQ(config.get_int("backup.nested.a", 0), 1u);
  // Splitting at each dot gives two empty parts and then empty_parts, which walks through the two
  // empty-string keys of the document.
  EXPECT_EQ(config.get_int("..empty_parts", 0), 9u);
  EXPECT_TRUE(config.has("backup.nested"));
  EXPECT_FALSE(config.has("backup.nested.b"));
  EXPECT_EQ(config.get_int("Backup.io_threads", 6), 6u) << "keys are case-sensitive";
  // The walks above must have left the tree as it was.
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 4u);
  EXPECT_EQ(config.get_string("backup.text", ""), "hello world");
}

// Defaults cover missing keys only. A key that exists but can't be converted raises the yaml-cpp
// exception to the caller, even though a default was passed.
TEST(ConfigTest, WrongKindsRaiseTheLibraryErrors) {
  Config config(false);
  config.load_yaml("backup: {io_threads: {a: 1}, text: abc, nothing: ~, list: [1], scalar: 5}");
  EXPECT_THROW(config.get_int("backup.io_threads", 6), YAML::BadConversion);
  EXPECT_THROW(config.get_int("backup.text", 6), YAML::BadConversion);
  EXPECT_THROW(config.get_int("backup.nothing", 6), YAML::BadConversion);
  EXPECT_THROW(config.get_bool("backup.text", true), YAML::BadConversion);
  EXPECT_THROW(config.get_string("backup.io_threads", ""), YAML::BadConversion);
  EXPECT_THROW(config.get_string("backup.list", ""), YAML::BadConversion);
  // Here the walk itself fails: scalar holds 5, and a scalar can't be subscripted by a further key
  // part.
  EXPECT_THROW(config.get_int("backup.scalar.deeper", 6), YAML::BadSubscript);
}

TEST(ConfigTest, ResetAndEmptyDocumentsLeaveAnEmptyMap) {
  Config config(false);
  config.load_yaml("backup: {io_threads: 4}");
  config.reset();
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 6u);

  config.load_yaml("backup: {io_threads: 4}");
  // Loading replaces the whole tree and doesn't merge, so an empty document drops the earlier
  // io_threads.
  config.load_yaml("");
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 6u);

  config.load_yaml("backup: {io_threads: 4}");
  EXPECT_THROW(config.load_yaml("backup: {io_threads: [4"), YAML::ParserException);
  EXPECT_EQ(config.get_int("backup.io_threads", 6), 4u) << "a malformed document keeps the old tree";
}

// The document is shared by the whole process and is taken up when a Config is constructed.
// Loading YAML into one instance leaves both the document and later instances unchanged.
TEST(ConfigTest, EveryNewConfigStartsFromTheSettingsDocument) {
  set_config_settings_document("backup:\n  io_threads: 3\n");
  Config first(false);
  first.load_yaml("other: 1\n"); // changes this tree only
  Config second(true);
  EXPECT_EQ(second.get_int("backup.io_threads", 6), 3u);
  // The load replaced the 3 that first had started with, so the default of 6 applies.
  EXPECT_EQ(first.get_int("backup.io_threads", 6), 6u);
  // A document that doesn't parse is rejected before it is stored, so the previous text remains.
  EXPECT_THROW(set_config_settings_document("backup: [1,"), YAML::ParserException);
  EXPECT_EQ(config_settings_document(), "backup:\n  io_threads: 3\n");
  // Clears the shared document, so that Configs built by later tests start empty again.
  set_config_settings_document("");
  EXPECT_EQ(Config(false).get_int("backup.io_threads", 6), 6u);
}

} // namespace
} // namespace virel
