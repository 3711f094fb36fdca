#include "updater/signature_check.h"

#include "platform/fs.h"
#include "updater/app.h"
#include "updater/signature.h"
#include "updater/signature_fetch.h"

namespace upd {

bool LoadTrustedKey(UpdaterState& state) {
  state.trustedKey.reset();
  std::string path = state.runDirectory + platform::kPathSeparator + kPublicKeyFileName;
  if (!platform::PathExists(path)) return true;
  PublicKey key;
  if (!ReadPublicKey(path, key).ok) return false;
  state.trustedKey = key;
  return true;
}

bool PackageSignatureHolds(UpdaterState& state) {
  if (!state.trustedKey) return true;
  const std::string package = state.packagePath;
  std::string signaturePath;
  SignatureResult result =
      FetchSignatureFile(state.taskParam, package + kSignatureSuffix, signaturePath, ProgramEnding);
  if (result.ok) result = VerifyFileSignature(package, *state.trustedKey, signaturePath);
  if (!signaturePath.empty()) platform::DeleteFile(signaturePath);
  if (result.ok) return true;
  platform::DeleteFile(package);
  // Closing while the signature was fetched ends the program; nothing more
  // is said then.
  if (!ProgramEnding()) ReportSignatureFailed(state);
  return false;
}

void ReportSignatureFailed(UpdaterState& state) {
  platform::ui::Runtime& ui = Ui();
  ui.SetText(platform::ui::Control::Label, kSignatureFailedText);
  state.downloading = 0;
  ui.SetAlwaysOnTop(false);
  // A close question still open asks about a download that has ended.
  ui.WithdrawQuestions();
  ui.MessageBox(kSignatureFailedMessage, "", platform::ui::Buttons::Ok, platform::ui::Icon::Error);
  UpdateEnded(1);
}

}  // namespace upd
