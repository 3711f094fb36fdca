// The built updater started the ways an application would not start it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_util.h"
#include "updater/registry.h"

namespace {

using testing_support::ReadFile;

const char kRefusal[] = "此程序为更新程序，不可直接运行！";

struct Outcome {
  std::optional<int> exitCode;
  std::string output;
};

// Runs the updater in a folder of its own; `registry` names its hive (a
// private one when empty).
Outcome RunUpdater(const std::vector<std::string>& arguments, std::string registry = {}) {
  testing_support::TempDir folder;
  if (folder.path().empty()) return {};
  std::string log = folder.File("log");
  if (registry.empty()) registry = folder.File("registry.sqlite");
  std::vector<std::string> argv = {std::string(TEST_BINARY_DIR) + "/updater"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing_support::ChildOptions options;
  options.output = log;
  options.withoutDisplay = true;
  options.workDir = folder.path();
  options.env = {"UPDATER_UI=terminal", "UPDATER_REGISTRY=" + registry};
  testing_support::BackgroundProcess child;
  Outcome run;
  if (!child.Start(argv, options)) return run;
  run.exitCode = child.WaitOrStop(20000);
  run.output = ReadFile(log);
  return run;
}

TEST(UpdaterProgram, RefusesAStartWithoutExactlyOneArgument) {
  const std::vector<std::string> cases[] = {
      {},
      // an unquoted address with a blank arrives as two arguments
      {"http://127.0.0.1:1/a", "b.zip,http://127.0.0.1:1/p.html,0"},
  };
  for (const auto& arguments : cases) {
    Outcome run = RunUpdater(arguments);
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(kRefusal), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("页面："), std::string::npos) << run.output;
  }
}

TEST(UpdaterProgram, EndsWithoutNavigatingWhenFieldsAreMissing) {
  for (const char* argument : {"a,b", "a,b,", "", "http://127.0.0.1:1/pkg.zip"}) {
    Outcome run = RunUpdater({argument});
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 0) << argument << "\n" << run.output;
    EXPECT_EQ(run.output.find("页面："), std::string::npos) << argument << "\n" << run.output;
    // nothing was shown of an update
    EXPECT_EQ(run.output.find("%"), std::string::npos) << argument << "\n" << run.output;
  }
}

TEST(UpdaterProgram, LeavesTheNavigationSoundAsItFoundIt) {
  testing_support::TempDir folder;
  std::string hive = folder.File("hive.sqlite");
  setenv("UPDATER_REGISTRY", hive.c_str(), 1);
  upd::Registry registry;
  ASSERT_TRUE(registry.WriteText(upd::kNavigationSoundKey, "", "navigate.wav"));
  const std::vector<std::string> cases[] = {
      {},                                                          // refused
      {"a,b"},                                                     // too few fields
      {"http://127.0.0.1:1/pkg.zip,http://127.0.0.1:1/p.html,0"},  // accepted, fails
  };
  for (const auto& arguments : cases) {
    Outcome run = RunUpdater(arguments, hive);
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(registry.ReadText(upd::kNavigationSoundKey, ""), "navigate.wav") << run.output;
  }
  unsetenv("UPDATER_REGISTRY");
}

TEST(UpdaterProgram, AReaderThatWentAwayDoesNotEndIt) {
  // The updater's output goes into a pipe whose reading end is closed before
  // it starts; it must still run to its own end (here, the refusal).
  testing_support::TempDir folder;
  auto run = testing_support::RunProgram(
      {"/usr/bin/python3", "-c",
       "import os, subprocess, sys\n"
       "r, w = os.pipe(); os.close(r)\n"
       "env = dict(os.environ, UPDATER_UI='terminal', UPDATER_REGISTRY=sys.argv[2])\n"
       "print(subprocess.call([sys.argv[1]], stdout=w, stderr=w, env=env))\n",
       std::string(TEST_BINARY_DIR) + "/updater", folder.File("registry.sqlite")});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, "0\n") << "a negative code is the signal that ended it";
}

}  // namespace
