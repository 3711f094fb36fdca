// The signature check of the updater's package: with the publisher's public
// key file beside the updater, nothing is installed that its key did not
// sign; without it, packages install unchecked.
#pragma once

#include "updater/state.h"

namespace upd {

inline constexpr char kSignatureFailedText[] = "更新包签名校验失败";
inline constexpr char kSignatureFailedMessage[] =
    "更新包未通过签名校验，原有文件未作改动，请稍后再试！";

// Reads the key file of the run directory into `state.trustedKey` when there
// is one. False when a file is there that is no public key: every update is
// then refused, never installed unchecked.
bool LoadTrustedKey(UpdaterState& state);

// The package has downloaded complete: true when it may be unpacked, which is
// when no key is trusted or the package's signature, fetched from its address
// with ".minisig" appended, is the trusted key's. On false the package and the
// signature file are gone and the failure has been reported. Runs inside the
// event callback.
bool PackageSignatureHolds(UpdaterState& state);

// Says that the package failed its signature check, in the label and in a
// message box; the update has ended without installing anything.
void ReportSignatureFailed(UpdaterState& state);

}  // namespace upd
