// Fetching a package's detached signature file with the download engine.
#pragma once

#include <string>

#include "download/engine.h"
#include "updater/signature.h"

namespace upd {

// Downloads the address of `packageParam` with ".minisig" appended, over one
// connection, with the same user, password, proxy, time-outs and transfer
// settings, into the file `savePath` (the engine picks another name when one
// of that name exists). Waits for the end; `stopRequested`, asked every few
// milliseconds when given, cancels the fetch. On success `savedPath` names
// the file; on failure no file of the fetch is left. Call it from any thread
// but an engine thread of the fetch itself; one fetch at a time per process.
SignatureResult FetchSignatureFile(const dl::TaskParam& packageParam, const std::string& savePath,
                                   std::string& savedPath, bool (*stopRequested)() = nullptr);

}  // namespace upd
