// The shared helpers' former names, kept so that code written against them
// still builds; new code includes tests/support/test_util.h and uses
// testing_support:: directly.
#pragma once

#include "tests/support/test_util.h"

namespace httptest {

using testing_support::FreePort;
using testing_support::ListFolder;
using testing_support::PathExists;
using testing_support::PatternBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WaitForPort;
using testing_support::WriteFile;
using ChildProcess = testing_support::BackgroundProcess;

}  // namespace httptest
