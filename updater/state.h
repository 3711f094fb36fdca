// The updater's one process-wide record and its start and exit routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/engine.h"
#include "platform/mutex.h"
#include "updater/signature.h"

namespace upd {

// The texts that taskParam points into; the record owns them so that the
// pointers stay valid for as long as the parameters are used.
struct TaskParamTexts {
  std::string address;
  std::string savePath;
  std::string userName;
  std::string password;
  std::string uploadName;
  std::string binaryExtensions;
};

struct UpdaterState {
  // The folder of the updater's executable, which is the application's
  // folder: the package is saved and installed here.
  std::string runDirectory;
  std::vector<std::string> commandLineArguments;
  std::vector<std::string> argumentFields;
  std::string packageAddress;
  std::string pageAddress;
  std::string callerWindowText;
  uint32_t callerProcessId = 0;
  // Read by the close question on the UI thread, written by the update and
  // engine threads.
  std::atomic<int32_t> downloading{0};
  // How the update ended (0 installed, 1 not), set when it ends: the code the
  // program ends with when its window is closed afterwards.
  std::atomic<int32_t> outcome{0};
  dl::TaskParam taskParam{};
  TaskParamTexts taskTexts;
  std::string callerProcessName;
  // Full path of the caller's executable, taken before anything is ended: only
  // processes running this very file are ever ended.
  std::string callerExecutablePath;
  std::unique_ptr<dl::Download> download;
  std::string packagePath;
  int64_t packageSize = 0;
  // Set once SizeKnown has arrived: a task that never learnt its size has
  // downloaded nothing, whatever the counters say.
  bool sizeKnown = false;
  // The speed shown and when its sample was taken: a sample is the bytes
  // since the one before, so it becomes a rate only over a known interval.
  int32_t shownSpeed = 0;
  uint64_t speedSampleTick = 0;
  // The engine's latest error text: why a failed download failed.
  std::string lastDownloadError;
  // True while the package is unpacked and its files are put in place. The
  // exit routine waits for it, however long: cut short, the install could
  // leave the application's files half replaced.
  std::atomic<bool> installing{false};
  // The publisher's key from the key file beside the updater, read at the
  // start of the update; when set, only a package it signed is installed.
  std::optional<PublicKey> trustedKey;
};

// The record, or null before InitGlobals and after ReleaseGlobals.
UpdaterState* Globals();

// Builds the record: empty texts, the download defaults in taskParam and a
// Download with no task.
void InitGlobals();

// The exit routine: cancels a running task and releases the record. Safe to
// call more than once and from any thread; event callbacks that arrive
// afterwards find no record and do nothing.
void ReleaseGlobals();

// True from the moment the exit routine starts.
bool ProgramEnding();

// Serialises the engine's event callback with everything else that reads or
// replaces the record's download state (start, release). Never held while
// waiting for the engine's threads: a callback may be waiting for it.
platform::Mutex& EventLock();

// Points taskParam's text members at taskTexts (after a text was replaced).
void BindTaskParamTexts(UpdaterState& state);

}  // namespace upd
